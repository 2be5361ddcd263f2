#include "services/review.hpp"
#include "support/held_scan.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using services::review::FileIndices;
using testing_support::BookingNames;
using testing_support::CategoryNames;
using testing_support::GroupIndices;

namespace {

enum class Op { skip, reassign, set_category, assign_group, move_booking };

// One review command and the held tables it must leave. `first` and `second` are the text
// arguments in the command's order: the target booking of a reassign, the category name, the
// group and booking of an assignment, the source and target of a booking move.
struct Step {
    Op op;
    FileIndices indices;
    std::string first;
    std::string second;
    bool reply;
    BookingNames bookings;
    GroupIndices groups;
    CategoryNames categories;
};

struct Sequence {
    const char* name;
    bool held = true;
    std::vector<Step> steps;
};

void PrintTo(const Sequence& sequence, std::ostream* out)
{
    *out << sequence.name;
}

bool apply(services::AppState& state, const Step& step)
{
    namespace review = services::review;
    switch (step.op) {
    case Op::skip:
        return review::files_skip(state, step.indices);
    case Op::reassign:
        return review::files_reassign(state, step.indices, step.first);
    case Op::set_category:
        return review::files_set_category(state, step.indices, step.first);
    case Op::assign_group:
        return review::cluster_assign(state, step.first, step.second);
    case Op::move_booking:
        return review::booking_reassign(state, step.first, step.second);
    }
    return false;
}

// The held result as it stands before the first step (see hold_sample_scan).
const BookingNames k_bookings = {{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}};
const GroupIndices k_groups = {{"unmatched-0", {6, 7}}, {"unmatched-1", {8}}};
const CategoryNames k_categories = {{"a1", "interior"}, {"a2", "exterior"}, {"b1", "interior"}};

const std::vector<Sequence> k_sequences = {
    {"SkipThenReassign",
     true,
     {
         {Op::skip,
          {1},
          "",
          "",
          true,
          {{"bk-A", {"a1"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}},
          k_groups,
          k_categories},
         // A skipped file is still scanned, so it can be brought back.
         {Op::reassign,
          {1},
          "bk-B",
          "",
          true,
          {{"bk-A", {"a1"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "a2"}}, {"bk-C", {}}},
          k_groups,
          k_categories},
         // Skipping the last file of a booking keeps its entry.
         {Op::skip,
          {0},
          "",
          "",
          true,
          {{"bk-A", {}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "a2"}}, {"bk-C", {}}},
          k_groups,
          k_categories},
     }},
    {"ReassignFromTwoBookingsAndAGroupIntoANewBooking",
     true,
     {
         // Booking files first (bookings in id order), then the group's in the order given.
         {Op::reassign,
          {7, 2, 0},
          "bk-new",
          "",
          true,
          {{"bk-A", {"a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}, {"bk-new", {"a1", "b1", "u2"}}},
          {{"unmatched-0", {6}}, {"unmatched-1", {8}}},
          k_categories},
         // A file already in the target moves to its end.
         {Op::reassign,
          {0},
          "bk-new",
          "",
          true,
          {{"bk-A", {"a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}, {"bk-new", {"b1", "u2", "a1"}}},
          {{"unmatched-0", {6}}, {"unmatched-1", {8}}},
          k_categories},
         // Both indices of one unmatched file bring it once.
         {Op::reassign,
          {3, 6},
          "bk-C",
          "",
          true,
          {{"bk-A", {"a2"}},
           {"bk-A2", {"a3"}},
           {"bk-B", {}},
           {"bk-C", {"u1"}},
           {"bk-new", {"b1", "u2", "a1"}}},
          {{"unmatched-0", {}}, {"unmatched-1", {8}}},
          k_categories},
     }},
    {"AssignAGroupThenSkipItsFilesByEitherIndex",
     true,
     {
         {Op::assign_group,
          {},
          "unmatched-0",
          "bk-B",
          true,
          {{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "u1", "u2"}}, {"bk-C", {}}},
          {{"unmatched-1", {8}}},
          k_categories},
         // u1 through its index among the unmatched files, u2 through its group index.
         {Op::skip,
          {3},
          "",
          "",
          true,
          {{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "u2"}}, {"bk-C", {}}},
          {{"unmatched-1", {8}}},
          k_categories},
         {Op::skip,
          {7},
          "",
          "",
          true,
          {{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}},
          {{"unmatched-1", {8}}},
          k_categories},
         // The group is gone after its first assignment.
         {Op::assign_group,
          {},
          "unmatched-0",
          "bk-A",
          false,
          {{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}},
          {{"unmatched-1", {8}}},
          k_categories},
         // Any booking id will do, also one the scan did not propose.
         {Op::assign_group,
          {},
          "unmatched-1",
          "bk-elsewhere",
          true,
          {{"bk-A", {"a1", "a2"}},
           {"bk-A2", {"a3"}},
           {"bk-B", {"b1"}},
           {"bk-C", {}},
           {"bk-elsewhere", {"u3"}}},
          {},
          k_categories},
     }},
    {"AFileLeavesItsGroupWhicheverIndexNamesIt",
     true,
     {
         // Skipped through its unmatched index, u1 must not stay in its group to be imported.
         {Op::skip,
          {3},
          "",
          "",
          true,
          k_bookings,
          {{"unmatched-0", {7}}, {"unmatched-1", {8}}},
          k_categories},
         // Moved through its unmatched index, u3 must not be imported a second time from its group.
         {Op::reassign,
          {5},
          "bk-A",
          "",
          true,
          {{"bk-A", {"a1", "a2", "u3"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}},
          {{"unmatched-0", {7}}, {"unmatched-1", {}}},
          k_categories},
         // Assigning the emptied group adds nothing and still removes it.
         {Op::assign_group,
          {},
          "unmatched-1",
          "bk-B",
          true,
          {{"bk-A", {"a1", "a2", "u3"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}},
          {{"unmatched-0", {7}}},
          k_categories},
         {Op::assign_group,
          {},
          "unmatched-0",
          "bk-C",
          true,
          {{"bk-A", {"a1", "a2", "u3"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {"u2"}}},
          {},
          k_categories},
     }},
    {"CategoriesByIndex",
     true,
     {
         {Op::set_category,
          {0, 6},
          "aerial",
          "",
          true,
          k_bookings,
          k_groups,
          {{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "interior"}, {"u1", "aerial"}}},
         // Only the index that names a file counts.
         {Op::set_category,
          {99, 8},
          "exterior",
          "",
          true,
          k_bookings,
          k_groups,
          {{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "interior"}, {"u1", "aerial"}, {"u3", "exterior"}}},
         {Op::set_category,
          {99},
          "exterior",
          "",
          false,
          k_bookings,
          k_groups,
          {{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "interior"}, {"u1", "aerial"}, {"u3", "exterior"}}},
         // Names are compared exactly.
         {Op::set_category,
          {1},
          "Interior",
          "",
          false,
          k_bookings,
          k_groups,
          {{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "interior"}, {"u1", "aerial"}, {"u3", "exterior"}}},
         {Op::set_category,
          {1},
          "clip",
          "",
          false,
          k_bookings,
          k_groups,
          {{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "interior"}, {"u1", "aerial"}, {"u3", "exterior"}}},
         {Op::set_category,
          {},
          "interior",
          "",
          false,
          k_bookings,
          k_groups,
          {{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "interior"}, {"u1", "aerial"}, {"u3", "exterior"}}},
         // A skipped file can still be given a category.
         {Op::skip,
          {2},
          "",
          "",
          true,
          {{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}},
          k_groups,
          {{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "interior"}, {"u1", "aerial"}, {"u3", "exterior"}}},
         {Op::set_category,
          {2},
          "exterior",
          "",
          true,
          {{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}},
          k_groups,
          {{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "exterior"}, {"u1", "aerial"}, {"u3", "exterior"}}},
     }},
    {"UnknownIdsAndIndicesChangeNothing",
     true,
     {
         {Op::skip, {}, "", "", false, k_bookings, k_groups, k_categories},
         {Op::skip, {42, 9}, "", "", false, k_bookings, k_groups, k_categories},
         {Op::reassign, {}, "bk-A", "", false, k_bookings, k_groups, k_categories},
         {Op::reassign, {42}, "bk-new", "", false, k_bookings, k_groups, k_categories},
         {Op::assign_group, {}, "unmatched-9", "bk-A", false, k_bookings, k_groups, k_categories},
         {Op::assign_group, {}, "bk-A", "bk-B", false, k_bookings, k_groups, k_categories},
         {Op::move_booking, {}, "bk-X", "bk-A", false, k_bookings, k_groups, k_categories},
         {Op::move_booking, {}, "bk-C", "bk-A", false, k_bookings, k_groups, k_categories},
         // One known index among unknown ones is enough.
         {Op::skip,
          {42, 2, 43},
          "",
          "",
          true,
          {{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}},
          k_groups,
          k_categories},
     }},
    {"MoveAWholeBooking",
     true,
     {
         {Op::move_booking,
          {},
          "bk-A",
          "bk-B",
          true,
          {{"bk-A", {}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "a1", "a2"}}, {"bk-C", {}}},
          k_groups,
          k_categories},
         {Op::move_booking,
          {},
          "bk-A",
          "bk-B",
          false,
          {{"bk-A", {}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "a1", "a2"}}, {"bk-C", {}}},
          k_groups,
          k_categories},
         // Onto itself: the booking keeps every file.
         {Op::move_booking,
          {},
          "bk-B",
          "bk-B",
          false,
          {{"bk-A", {}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "a1", "a2"}}, {"bk-C", {}}},
          k_groups,
          k_categories},
         {Op::move_booking,
          {},
          "bk-B",
          "bk-new",
          true,
          {{"bk-A", {}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}, {"bk-new", {"b1", "a1", "a2"}}},
          k_groups,
          k_categories},
         // Files that no proposed booking shows (a later visit's) move too.
         {Op::move_booking,
          {},
          "bk-A2",
          "bk-new",
          true,
          {{"bk-A", {}}, {"bk-A2", {}}, {"bk-B", {}}, {"bk-C", {}}, {"bk-new", {"b1", "a1", "a2", "a3"}}},
          k_groups,
          k_categories},
     }},
    {"NothingHeldBeforeTheFirstScan",
     false,
     {
         {Op::skip, {0}, "", "", false, {}, {}, {}},
         {Op::reassign, {0}, "bk-A", "", false, {}, {}, {}},
         {Op::set_category, {0}, "aerial", "", false, {}, {}, {}},
         {Op::assign_group, {}, "unmatched-0", "bk-A", false, {}, {}, {}},
         {Op::move_booking, {}, "bk-A", "bk-B", false, {}, {}, {}},
     }},
};

// Every file in a booking list is a faithful copy of the scanned record with its path.
void expect_copies_of_scanned(services::AppState& state)
{
    auto scanned = state.scanned_files.snapshot();
    for (const auto& [id, files] : state.booking_files.snapshot()) {
        for (const auto& photo : files) {
            bool found = false;
            for (const auto& [index, record] : scanned) {
                found = found || record == photo;
            }
            // The return visit's file was never indexed.
            EXPECT_TRUE(found || photo.path == testing_support::sample_path("a3")) << id << " " << photo.path;
        }
    }
}

class ReviewSequences : public testing::TestWithParam<Sequence> {};

TEST_P(ReviewSequences, LeaveTheTablesAsEachStepSays)
{
    services::AppState state;
    if (GetParam().held) {
        testing_support::hold_sample_scan(state);
    }
    int number = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++number));
        EXPECT_EQ(apply(state, step), step.reply);
        EXPECT_EQ(testing_support::booking_names(state), step.bookings);
        EXPECT_EQ(testing_support::group_indices(state), step.groups);
        EXPECT_EQ(testing_support::category_names(state), step.categories);
        expect_copies_of_scanned(state);
        // Review never touches what the scan indexed.
        EXPECT_EQ(state.scanned_files.snapshot().size(), GetParam().held ? 9u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Review, ReviewSequences, testing::ValuesIn(k_sequences),
                         [](const testing::TestParamInfo<Sequence>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
