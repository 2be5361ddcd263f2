/*
 * Shows a drawn icon in the system tray and turns GTK's signals into the two callbacks of the
 * owner. A left release calls its callback directly, while the popup signal opens the menu. A
 * chosen entry is traced back to its item by a number stored on the widget, and its id is reported
 * later from the main loop. Replacing the menu therefore has to keep the widgets and the stored
 * items in step.
 */
#include "platform/tray.hpp"

#include <cmath>
#include <gtk/gtk.h>

namespace platform {

namespace {

constexpr int k_icon_size = 22;

// The icon is drawn rather than shipped: a ring with a dot, light on a dark bar.
GdkPixbuf* draw_icon()
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, k_icon_size, k_icon_size);
    cairo_t* cr = cairo_create(surface);
    // The centre is 11, so the ring has radius 8 and, with a 2.2 wide line, covers 6.9 to 9.1 from
    // the centre, which stays inside the 22 pixel square. Stroking clears the path, so the dot's
    // arc starts afresh.
    double c = k_icon_size / 2.0;
    cairo_set_source_rgba(cr, 0.93, 0.93, 0.93, 1.0);
    cairo_set_line_width(cr, 2.2);
    cairo_arc(cr, c, c, c - 3, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_arc(cr, c, c, 3.2, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, k_icon_size, k_icon_size);
    cairo_surface_destroy(surface);
    return pixbuf;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// GtkStatusIcon is the one tray interface that tells a left click from a right one, which
// the panel's toggle needs; it shows in trays that embed icons.
class StatusIcon final : public TrayIcon {
  public:
    explicit StatusIcon(TrayEvents events) : m_events(std::move(events))
    {
        GdkPixbuf* pixbuf = draw_icon();
        m_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
        // The status icon holds its own reference to the image, so the one returned by the drawing
        // function is given up here.
        g_object_unref(pixbuf);
        gtk_status_icon_set_title(m_icon, "Palomex");
        gtk_status_icon_set_tooltip_text(m_icon, "Palomex");
        gtk_status_icon_set_name(m_icon, "main");
        m_menu = gtk_menu_new();
        // A new menu has a floating reference; sinking it makes this object an owner, and the
        // destructor gives that reference back.
        g_object_ref_sink(m_menu);
        g_signal_connect(m_icon, "button-release-event", G_CALLBACK(on_release), this);
        g_signal_connect(m_icon, "popup-menu", G_CALLBACK(on_popup), this);
    }

    ~StatusIcon() override
    {
        gtk_widget_destroy(m_menu);
        g_object_unref(m_menu);
        g_object_unref(m_icon);
    }

    void set_menu(const std::vector<TrayMenuItem>& items) override
    {
        // This list is a separate copy, so destroying the widgets does not disturb the loop.
        // Freeing it releases the list cells only.
        GList* children = gtk_container_get_children(GTK_CONTAINER(m_menu));
        for (GList* c = children; c != nullptr; c = c->next) {
            gtk_widget_destroy(GTK_WIDGET(c->data));
        }
        g_list_free(children);
        m_items = items;
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            GtkWidget* entry = gtk_menu_item_new_with_label(m_items[i].text.c_str());
            gtk_widget_set_sensitive(entry, m_items[i].enabled ? TRUE : FALSE);
            // The index is stored plus one because missing data reads back as null, which is 0.
            // The first item is stored as 1 and read as m_items[0].
            g_object_set_data(G_OBJECT(entry), "palomex-item", GSIZE_TO_POINTER(i + 1));
            g_signal_connect(entry, "activate", G_CALLBACK(on_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), entry);
        }
        gtk_widget_show_all(m_menu);
    }

    bool embedded() const override { return gtk_status_icon_is_embedded(m_icon) == TRUE; }

  private:
    TrayEvents m_events;
    GtkStatusIcon* m_icon = nullptr;
    GtkWidget* m_menu = nullptr;
    std::vector<TrayMenuItem> m_items;

    static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self)
    {
        auto* icon = static_cast<StatusIcon*>(self);
        if (event->button == 1 && icon->m_events.left_click) {
            icon->m_events.left_click();
            // TRUE ends the handling of this release; other buttons, or a missing callback, return
            // FALSE and leave it to further handlers.
            return TRUE;
        }
        return FALSE;
    }

    static void on_popup(GtkStatusIcon*, guint, guint, gpointer self)
    {
        auto* icon = static_cast<StatusIcon*>(self);
        gtk_menu_popup_at_pointer(GTK_MENU(icon->m_menu), nullptr);
    }

    static void on_item(GtkMenuItem* entry, gpointer self)
    {
        auto* icon = static_cast<StatusIcon*>(self);
        std::size_t i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(entry), "palomex-item"));
        if (i == 0 || i > icon->m_items.size() || !icon->m_events.menu_item) {
            return;
        }
        // The handler may rebuild this menu, so it runs once the item's signal is over.
        struct Choice {
            StatusIcon* icon;
            std::string id;
        };
        // The id is copied into the choice, so replacing the items before the idle call runs
        // cannot change what is reported. The callback owns the choice and frees it, and
        // G_SOURCE_REMOVE makes it run once.
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<Choice> choice(static_cast<Choice*>(data));
                choice->icon->m_events.menu_item(choice->id);
                return G_SOURCE_REMOVE;
            },
            new Choice{icon, icon->m_items[i - 1].id});
    }
};

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace

std::unique_ptr<TrayIcon> make_status_icon(TrayEvents events)
{
    return std::make_unique<StatusIcon>(std::move(events));
}

} // namespace platform
