// The panel's placement, slides and flags, against a window that records every request.
#include "platform/panel.hpp"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using platform::MonitorInfo;
using platform::Panel;
using platform::Point;

namespace {

// One call on the window. Calls with fewer than two numbers leave the others at 0, so whole
// sequences can be compared with ==.
struct Request {
    std::string what;
    double a = 0;
    double b = 0;
    bool operator==(const Request&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Request& r)
{
    return out << r.what << "(" << r.a << ", " << r.b << ")";
}

// Two monitors side by side: 1920×1080 at scale 1, then 2560×1440 physical at scale 2.
class RecordingWindow : public platform::PanelWindow {
  public:
    std::vector<MonitorInfo> monitors = {{0, 0, 1920, 1080, 1}, {1920, 0, 2560, 1440, 2}};
    // An index into monitors; empty means the window is on none of them.
    std::optional<std::size_t> window_on = 0;
    std::optional<double> scale = 1;
    std::optional<double> physical_width = 580;
    std::optional<Point> pointer_at = Point{100, 5};
    Point at{0, 0};
    double alpha = 1;
    std::vector<Request> requests;

    // The point is logical while the monitors are stored in physical pixels, so each is divided by
    // its own scale. The second one then spans x from 960 to 2240. That overlaps the first, which
    // spans 0 to 1920, and the earlier in the list wins. The right and bottom edges are outside.
    std::optional<MonitorInfo> monitor_at(Point p) override
    {
        for (const auto& m : monitors) {
            double s = m.scale;
            if (p.x >= m.x / s && p.x < (m.x + m.width) / s && p.y >= m.y / s && p.y < (m.y + m.height) / s) {
                return m;
            }
        }
        return std::nullopt;
    }
    std::optional<MonitorInfo> window_monitor() override
    {
        return window_on ? std::optional(monitors.at(*window_on)) : std::nullopt;
    }
    std::optional<MonitorInfo> primary_monitor() override
    {
        return monitors.empty() ? std::nullopt : std::optional(monitors.front());
    }
    std::optional<double> scale_factor() override { return scale; }
    std::optional<double> width() override { return physical_width; }
    // Moves are given in logical units but the position is reported in physical ones, so the panel
    // has to divide by the scale to learn where it stands.
    std::optional<Point> position() override
    {
        double s = scale.value_or(1);
        return Point{at.x * s, at.y * s};
    }
    std::optional<Point> pointer() override { return pointer_at; }
    void resize(double w, double h) override { requests.push_back({"resize", w, h}); }
    void move(Point p) override
    {
        // Kept so that position() answers with the last move; a slide that starts midway depends
        // on it.
        at = p;
        requests.push_back({"move", p.x, p.y});
    }
    void set_alpha(double a) override
    {
        alpha = a;
        requests.push_back({"alpha", a, 0});
    }
    void show() override { requests.push_back({"show"}); }
    void focus() override { requests.push_back({"focus"}); }

    std::vector<Request> moves() const
    {
        std::vector<Request> out;
        for (const auto& r : requests) {
            if (r.what == "move") {
                out.push_back(r);
            }
        }
        return out;
    }
};

// Slides queued instead of started; a test runs them one by one, and may act between steps.
struct ManualSlides {
    std::deque<std::function<void()>> queued;
    std::function<void(int)> between_steps;
    int steps_slept = 0;
    std::chrono::steady_clock::time_point clock{};

    // The three callables stand in for starting a slide, sleeping and reading the time. They hold
    // a pointer to this object, so it must stay in place for as long as the panel may use them.
    // Time advances only by the sleeps and by what a test adds.
    platform::SlideRunner runner()
    {
        return {[this](std::function<void()> body) { queued.push_back(std::move(body)); },
                [this](std::chrono::milliseconds ms) {
                    EXPECT_EQ(ms, std::chrono::milliseconds(12));
                    ++steps_slept;
                    clock += ms;
                    // Called from inside the slide's own sleep, so a click made here reaches the
                    // panel while that slide is still running.
                    if (between_steps) {
                        between_steps(steps_slept);
                    }
                },
                [this] { return clock; }};
    }

    // The body leaves the queue before it runs, because an action between its steps may queue
    // another slide. Afterwards the queue holds only slides that have not run.
    void run_next()
    {
        ASSERT_FALSE(queued.empty());
        auto body = std::move(queued.front());
        queued.pop_front();
        body();
    }
};

TEST(PanelPlacement, DocksAtTheRightEdgeOfTheChosenMonitorAsHighAsIt)
{
    struct Case {
        const char* name;
        std::optional<Point> point;
        std::optional<std::size_t> window_on;
        bool monitors;
        std::optional<platform::Placement> placement;
        std::vector<Request> requests;
    };
    // A placement is the docked x, the x beyond the edge and the top. On the second monitor the
    // right edge is 1920/2 + 2560/2 = 2240, so the panel docks at 2240 - 580 = 1660, waits at 2240
    // + 24 = 2264 and is 1440/2 = 720 high. On the first the same sums give 1340, 1944 and 1080.
    const std::vector<Case> cases = {
        {"the monitor under the point",
         Point{2000, 10},
         0,
         true,
         platform::Placement{1660, 2264, 0},
         {{"resize", 580, 720}}},
        {"the window's monitor without a point",
         std::nullopt,
         1,
         true,
         platform::Placement{1660, 2264, 0},
         {{"resize", 580, 720}}},
        {"the window's monitor when the point is on none",
         Point{-50, -50},
         0,
         true,
         platform::Placement{1340, 1944, 0},
         {{"resize", 580, 1080}}},
        {"the primary monitor when the window is on none",
         std::nullopt,
         std::nullopt,
         true,
         platform::Placement{1340, 1944, 0},
         {{"resize", 580, 1080}}},
        {"no monitor: no placement, no change", Point{10, 10}, std::nullopt, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        RecordingWindow window;
        window.window_on = c.window_on;
        if (!c.monitors) {
            window.monitors.clear();
        }
        // Working out the placement also resizes the window, so the recorded requests are compared
        // after this call.
        EXPECT_EQ(platform::panel_placement(window, c.point), c.placement) << c.name;
        EXPECT_EQ(window.requests, c.requests) << c.name;
    }
}

TEST(PanelPlacement, ScaleFactorsConvertPhysicalToLogical)
{
    RecordingWindow window;
    window.window_on = 1;
    window.scale = 2;
    // 1160 physical pixels at scale 2 are 580 logical ones. Left undivided, the width would put
    // the dock at 2240 - 1160 = 1080.
    window.physical_width = 1160;
    EXPECT_EQ(platform::panel_placement(window, std::nullopt), (platform::Placement{1660, 2264, 0}));
    // An unreadable window scale takes the monitor's.
    window.scale.reset();
    EXPECT_EQ(platform::panel_placement(window, std::nullopt), (platform::Placement{1660, 2264, 0}));
}

TEST(PanelSlide, TwentyOneEasedStepsEndingExactlyOnTheTarget)
{
    double last = 0;
    for (int k = 1; k <= platform::k_slide_steps; ++k) {
        double x = platform::slide_x(1944, 1340, k);
        EXPECT_LT(x, k == 1 ? 1944.0 : last) << k;
        last = x;
    }
    // Compared exactly: the last step must land on the target without rounding error, or the panel
    // would rest slightly off the edge.
    EXPECT_EQ(platform::slide_x(1944, 1340, 21), 1340.0);
    // The distance left shrinks with the cube of the steps left. After 7 of 21 steps it is
    // (14/21)³, about 0.296, so some 0.704 of the way is done and the slide slows towards its end.
    EXPECT_NEAR(platform::slide_x(0, 1, 7), 1 - (14.0 / 21) * (14.0 / 21) * (14.0 / 21), 1e-12);
}

TEST(Panel, ShowSlidesInFromBeyondTheEdgeToTheDock)
{
    RecordingWindow window;
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.show(Point{100, 5});
    EXPECT_TRUE(panel.visible());
    // All this happens inside show(), before the slide runs. The window is made opaque and moved
    // past the edge before it is shown, so it cannot flash up at its old place.
    std::vector<Request> before = {
        {"resize", 580, 1080}, {"alpha", 1, 0}, {"move", 1944, 0}, {"show"}, {"focus"}};
    EXPECT_EQ(window.requests, before);
    slides.run_next();
    auto moves = window.moves();
    // One move to the start beyond the edge, then one for each of the 21 steps.
    ASSERT_EQ(moves.size(), 22u);
    EXPECT_EQ(moves.back(), (Request{"move", 1340, 0}));
    EXPECT_EQ(slides.steps_slept, 21);
    EXPECT_FALSE(panel.hiding());
}

TEST(Panel, AClickDuringTheSlideInStopsItAndSlidesOutFromWhereThePanelIs)
{
    RecordingWindow window;
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.icon_clicked();
    // The hook runs in the sleep after the fifth move, so the slide-in has to notice the hide
    // before it makes a sixth.
    slides.between_steps = [&](int step) {
        if (step == 5) {
            panel.icon_clicked();
        }
    };
    slides.run_next();
    EXPECT_FALSE(panel.visible());
    EXPECT_TRUE(panel.hiding());
    // The slide-in made five steps, then saw the hide.
    double stopped_at = window.at.x;
    EXPECT_EQ(window.moves().size(), 1u + 5u);
    EXPECT_EQ(stopped_at, platform::slide_x(1944, 1340, 5));
    slides.between_steps = nullptr;
    window.requests.clear();
    slides.run_next();
    auto moves = window.moves();
    ASSERT_EQ(moves.size(), 22u);
    // The slide-out starts from about x = 1607, where the slide-in stopped, not from the dock at
    // 1340; otherwise the panel would jump left before leaving.
    EXPECT_EQ(moves.front(), (Request{"move", platform::slide_x(stopped_at, 1944, 1), 0}));
    EXPECT_EQ(moves[20], (Request{"move", 1944, 0}));
    // Parking comes after the 21 steps, as a move of its own once the panel is past the edge.
    EXPECT_EQ(moves[21], (Request{"move", -9999, -9999}));
    EXPECT_EQ(window.alpha, 0);
    EXPECT_FALSE(panel.hiding());
}

TEST(Panel, AHideWhileHiddenOrWhileSlidingOutChangesNothing)
{
    RecordingWindow window;
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.hide();
    EXPECT_TRUE(window.requests.empty());
    EXPECT_TRUE(slides.queued.empty());

    panel.show(std::nullopt);
    slides.run_next();
    panel.hide();
    // The slide-out is queued but not run, so the panel counts as sliding out for the calls below.
    ASSERT_EQ(slides.queued.size(), 1u);
    window.requests.clear();
    panel.hide();
    panel.focus_lost();
    EXPECT_TRUE(window.requests.empty());
    EXPECT_EQ(slides.queued.size(), 1u);
}

TEST(Panel, AShowDuringTheSlideOutCancelsItSoThePanelStaysVisible)
{
    RecordingWindow window;
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.show(std::nullopt);
    slides.run_next();
    panel.hide();
    // The count is at 21 after the slide-in; without the reset, step 3 would never come round.
    slides.steps_slept = 0;
    slides.between_steps = [&](int step) {
        if (step == 3) {
            panel.show(std::nullopt);
        }
    };
    slides.run_next(); // the slide-out, cut short by the show
    slides.between_steps = nullptr;
    EXPECT_TRUE(panel.visible());
    EXPECT_FALSE(panel.hiding());
    // A slide-out that ran on to its end would have made the window transparent, so an alpha of 1
    // shows that it gave up before parking.
    EXPECT_EQ(window.alpha, 1);
    slides.run_next(); // the new slide-in
    EXPECT_EQ(window.at, (Point{1340, 0}));
    EXPECT_EQ(window.alpha, 1);
}

TEST(Panel, LosingFocusHidesUnlessADialogIsOpen)
{
    RecordingWindow window;
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.show(std::nullopt);
    slides.run_next();
    panel.set_dialog_open(true);
    panel.focus_lost();
    EXPECT_TRUE(panel.visible());
    // With a dialog open the focus loss is dropped, not put off: closing the dialog queues nothing
    // by itself, and it takes another loss to hide the panel.
    EXPECT_TRUE(slides.queued.empty());
    panel.set_dialog_open(false);
    panel.focus_lost();
    EXPECT_FALSE(panel.visible());
    EXPECT_EQ(slides.queued.size(), 1u);
}

TEST(Panel, TheIconClickThatTookTheFocusDoesNotBringThePanelBack)
{
    RecordingWindow window;
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.show(std::nullopt);
    slides.run_next();
    panel.focus_lost(); // the click on the icon takes the focus first
    // The clock has not moved since the focus was lost, so this click counts as part of the same
    // gesture and is ignored.
    panel.icon_clicked();
    EXPECT_FALSE(panel.visible());
    // The slide-out's sleeps move the clock on by 21 × 12 = 252 ms, and the second added below
    // takes the next click well clear of the focus loss.
    slides.run_next();
    // Later clicks show it again.
    slides.clock += std::chrono::seconds(1);
    panel.icon_clicked();
    EXPECT_TRUE(panel.visible());
}

TEST(Panel, HideNowVanishesAtOnceAndTheNextClickSlidesIn)
{
    RecordingWindow window;
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.show(std::nullopt);
    // A slide-in still under way must not carry the transparent window back over the screen.
    panel.hide_now();
    EXPECT_FALSE(panel.visible());
    EXPECT_EQ(window.alpha, 0);
    EXPECT_EQ(window.at, platform::k_parked);
    // The slide-in queued by show() still gets its turn, but has to find itself out of date and
    // leave the window parked.
    slides.run_next();
    EXPECT_EQ(window.at, platform::k_parked);
    // Unlike a focus loss, hide_now() does not make the panel ignore the next click.
    panel.icon_clicked();
    EXPECT_TRUE(panel.visible());
    slides.run_next();
    EXPECT_EQ(window.at, (Point{1340, 0}));
}

TEST(Panel, BringingForwardAHiddenPanelSlidesItInAndAShownOneOnlyTakesTheFocus)
{
    RecordingWindow window;
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.show(std::nullopt);
    slides.run_next();
    panel.hide_now();
    window.requests.clear();
    // Parked and transparent: a plain show and focus would hand the focus to a window no one sees.
    panel.bring_forward();
    EXPECT_TRUE(panel.visible());
    EXPECT_EQ(window.alpha, 1);
    slides.run_next();
    EXPECT_EQ(window.at, (Point{1340, 0}));
    window.requests.clear();
    panel.bring_forward();
    // No resize, alpha or move: a panel already in place must not jump or slide again.
    EXPECT_EQ(window.requests, (std::vector<Request>{{"show"}, {"focus"}}));
    EXPECT_TRUE(slides.queued.empty());
}

TEST(Panel, TheIconOpensThePanelOnTheMonitorUnderThePointer)
{
    RecordingWindow window;
    window.scale = 2;
    window.physical_width = 1160;
    // Divided by the scale of 2 this is x = 2200, inside the second monitor's 960 to 2240. Taken
    // as logical, 4400 would be on no monitor, and the panel would open on the window's own, the
    // first.
    window.pointer_at = Point{4400, 10}; // physical, on the second monitor
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.icon_clicked();
    slides.run_next();
    EXPECT_EQ(window.at, (Point{1660, 0}));
    EXPECT_EQ(window.requests.front(), (Request{"resize", 580, 720}));
}

TEST(Panel, WithoutAMonitorShowAndHideStillShowAndPark)
{
    RecordingWindow window;
    window.monitors.clear();
    window.window_on.reset();
    ManualSlides slides;
    Panel panel(window, slides.runner());
    panel.show(std::nullopt);
    EXPECT_EQ(window.requests, (std::vector<Request>{{"alpha", 1, 0}, {"show"}, {"focus"}}));
    // Without a placement there is no target to slide to, so the window is shown where it stands.
    EXPECT_TRUE(slides.queued.empty());
    panel.hide();
    // Hiding still queues a body, but it takes no steps: it goes straight to parking and
    // transparency, hence the single move.
    slides.run_next();
    EXPECT_EQ(window.moves(), (std::vector<Request>{{"move", -9999, -9999}}));
    EXPECT_EQ(window.alpha, 0);
}

} // namespace
