/*
 * Checks which pictures a collection offers for viewing and when a JPEG is made of one. Each test
 * builds a fresh Shoot: files on disk, a catalog that names some of them, and the setting for the
 * Dropbox folder. Some tests call list_pictures with the catalog and allowed folder given
 * directly; the last goes through the app, where a collection has to be listed before its pictures
 * can be asked for by index. An index counts in the finished list, skies included, and not in the
 * catalog.
 */
#include "services/app/config_store.hpp"
#include "services/qc/collection_pictures.hpp"
#include "support/photo_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace cp = services::collection_pictures;
using testing_support::TestApp;
using testing_support::write_text;

namespace {

constexpr const char* k_collection = "21 Bay Rd - Harbor Realty";

// A shoot inside Dropbox as the editing tools leave it: a fused photo, a single straightened in
// place, a photo as shot, and a new sky of an exported pick; and a catalog naming them with a
// photo outside Dropbox, a link inside it to a file outside, and a photo since gone.
struct Shoot {
    // The order of the members matters: the paths below are built from t, and shoot from dropbox.
    TestApp t;
    fs::path dropbox = t.home / "Dropbox";
    fs::path shoot = dropbox / "Shoots" / "21 Bay Rd";
    fs::path outside = t.root / "elsewhere" / "secret.jpg";
    fs::path catalog = *t->paths().app_data / cp::k_catalog_name;

    Shoot()
    {
        using testing_support::Picture;
        testing_support::draw_jpeg(shoot / "Fused" / "IMG_0101_fused.jpg", Picture::lawn_under_sky, 60, 40);
        testing_support::draw_jpeg(shoot / "Edited" / "IMG_0102.jpg", Picture::evenly_lit_room, 60, 40);
        // The copy of the same name under Originals is what sets a straightened photo apart from a
        // plain one.
        testing_support::draw_jpeg(shoot / "Edited" / "Originals" / "IMG_0102.jpg", Picture::evenly_lit_room,
                                   60, 40);
        testing_support::draw_jpeg(shoot / "RAW" / "IMG_0103.JPG", Picture::grey, 60, 40);
        // Not named in the catalog. It gets into the list only because the sky made from it does.
        testing_support::draw_jpeg(shoot / "Photos" / "IMG_0104.JPG", Picture::lawn_under_sky, 60, 40);
        testing_support::draw_jpeg(shoot / "Edited" / "IMG_0104_SKY.jpg", Picture::lawn_under_sky, 60, 40);
        testing_support::draw_jpeg(shoot / "Edited" / "IMG_0101_fused_SKY.jpg", Picture::lawn_under_sky, 60,
                                   40);
        testing_support::draw_jpeg(outside, Picture::grey);
        fs::create_symlink(outside, shoot / "RAW" / "IMG_0105.JPG");
        // A sky's name on a link is no new sky of this shoot.
        fs::create_symlink(outside, shoot / "Edited" / "IMG_0106_SKY.jpg");
        services::config_store::set_value(*t, "dropboxRoot", dropbox.string());
        // Of these six only the first three are listed. The fourth lies outside Dropbox, the fifth
        // is a link leading out of it, and IMG_0107.JPG was never drawn.
        catalog_of({shoot / "Fused" / "IMG_0101_fused.jpg", shoot / "Edited" / "IMG_0102.jpg",
                    shoot / "RAW" / "IMG_0103.JPG", outside, shoot / "RAW" / "IMG_0105.JPG",
                    shoot / "RAW" / "IMG_0107.JPG"});
    }

    void catalog_of(const std::vector<fs::path>& photos)
    {
        util::Json members = util::Json::array();
        for (const auto& p : photos) {
            members.push_back(p.string());
        }
        write_text(catalog, util::dump_json({{"collections", {{k_collection, members}}}}));
    }

    std::vector<cp::Picture> list() const
    {
        auto listed = cp::list_pictures(catalog, k_collection, {dropbox});
        // A failure is reported and gives an empty list, so callers have to check the size before
        // they index.
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : std::vector<cp::Picture>{};
    }
};

TEST(CollectionPictures, ListsTheCollectionsPhotosInsideDropboxAndEachNewSkyBesideWhatItWasMadeFrom)
{
    Shoot s;
    auto pictures = s.list();
    struct Want {
        fs::path path;
        cp::PictureKind kind;
        std::optional<std::size_t> made_from;
    };
    // Photos of the collection come first, in catalog order, then the skies. made_from is a
    // position in this same list: 0 is the fused photo, and 4 is IMG_0104.JPG, placed just before
    // its sky.
    std::vector<Want> want = {
        {s.shoot / "Fused" / "IMG_0101_fused.jpg", cp::PictureKind::fused, std::nullopt},
        {s.shoot / "Edited" / "IMG_0102.jpg", cp::PictureKind::straightened, std::nullopt},
        {s.shoot / "RAW" / "IMG_0103.JPG", cp::PictureKind::photo, std::nullopt},
        // The sky of a pick that is no photo of the collection comes after the pick it was made from.
        {s.shoot / "Edited" / "IMG_0101_fused_SKY.jpg", cp::PictureKind::sky, 0},
        {s.shoot / "Photos" / "IMG_0104.JPG", cp::PictureKind::original, std::nullopt},
        {s.shoot / "Edited" / "IMG_0104_SKY.jpg", cp::PictureKind::sky, 4},
    };
    // An ASSERT, since the loop below indexes both lists by the same counter.
    ASSERT_EQ(pictures.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].path.string());
        EXPECT_EQ(pictures[i].path, want[i].path);
        EXPECT_EQ(pictures[i].kind, want[i].kind);
        EXPECT_EQ(pictures[i].made_from, want[i].made_from);
    }
}

TEST(CollectionPictures, ACatalogWithoutTheCollectionOrUnreadableSaysSo)
{
    struct Case {
        std::string name;
        std::string catalog;
        std::string error;
    };
    // A missing file and a missing collection count as nothing edited yet; a catalog of the wrong
    // shape or broken JSON gets a different message.
    std::vector<Case> cases = {
        {"no catalog yet", "", "This shoot has no edited photos on this computer yet"},
        {"another collection only", R"({"collections": {"7 Birch Ct": []}})",
         "This shoot has no edited photos on this computer yet"},
        {"no list of collections", R"({"collections": []})", "The list of edited photos can't be read"},
        {"not JSON", "{", "The list of edited photos can't be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shoot s;
        // The constructor has already written a valid catalog. Removing it first lets the case
        // without text run with no file at all.
        fs::remove(s.catalog);
        if (!c.catalog.empty()) {
            write_text(s.catalog, c.catalog);
        }
        auto listed = cp::list_pictures(s.catalog, k_collection, {s.dropbox});
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), c.error);
    }
}

TEST(CollectionPictures, APictureIsMadeOnlyOfAListedPhotoThatIsStillOneInsideDropbox)
{
    Shoot s;
    // Has to come before the requests by index, which refer to what was listed here. The
    // collection that was never listed gets an error at the end of this test.
    auto listed = cp::collection_pictures(*s.t, k_collection);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["pictures"].size(), 6u);
    EXPECT_EQ(
        (*listed)["pictures"][3],
        (util::Json{{"index", 3}, {"name", "IMG_0101_fused_SKY.jpg"}, {"kind", "sky"}, {"madeFrom", 0}}));

    auto picture = cp::collection_picture(*s.t, k_collection, 5);
    ASSERT_TRUE(picture) << picture.error();
    // Two layers: the outer one holds an error for a request that can't be met, the inner one is
    // empty when the listed file no longer qualifies.
    ASSERT_TRUE(picture->has_value());
    ASSERT_GT((*picture)->size(), 4u);
    EXPECT_EQ((**picture)[0], 0xFF);
    EXPECT_EQ((**picture)[1], 0xD8);

    // Swapped for a link to a file outside Dropbox after it was listed: no picture of it.
    fs::remove(s.shoot / "Edited" / "IMG_0104_SKY.jpg");
    fs::create_symlink(s.outside, s.shoot / "Edited" / "IMG_0104_SKY.jpg");
    // The same index without listing again, so the path has to be checked anew when the picture is
    // made. The result is an empty success and not an error.
    auto swapped = cp::collection_picture(*s.t, k_collection, 5);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_FALSE(swapped->has_value());

    // Six pictures have the indexes 0 to 5, so 6 is the first one out of range.
    auto past_the_end = cp::collection_picture(*s.t, k_collection, 6);
    ASSERT_FALSE(past_the_end);
    EXPECT_EQ(past_the_end.error(), "That photo is no longer in the collection");
    auto never_listed = cp::collection_picture(*s.t, "7 Birch Ct", 0);
    ASSERT_FALSE(never_listed);
    EXPECT_EQ(never_listed.error(), "Open the collection again to see its photos");
}

} // namespace
