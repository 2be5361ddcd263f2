#include "services/scan/review.hpp"
#include "support/held_scan.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using services::review::FileIndices;
using testing_support::BookingNames;
using testing_support::CategoryNames;
using testing_support::GroupIndices;

namespace {

enum class Op { skip, reassign, set_category, assign_group, move_booking };

// One review command and the held tables it must leave; a table left out must be as the step
// before left it. `first` and `second` are the text arguments in the command's order: the
// target booking of a reassign, the category name, the group and booking of an assignment,
// the source and target of a booking move.
struct Step {
    Op op;
    FileIndices indices;
    std::string first;
    std::string second;
    bool reply;
    std::optional<BookingNames> bookings = std::nullopt;
    std::optional<GroupIndices> groups = std::nullopt;
    std::optional<CategoryNames> categories = std::nullopt;
};

struct Sequence {
    const char* name;
    bool held;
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

// clang-format off
const std::vector<Sequence> k_sequences = {
    // The held result before the first step is the one hold_sample_scan describes.
    {"SkipThenReassign", true, {
        {Op::skip, {1}, "", "", true,
         BookingNames{{"bk-A", {"a1"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}}},
        // A skipped file is still scanned, so it can be brought back.
        {Op::reassign, {1}, "bk-B", "", true,
         BookingNames{{"bk-A", {"a1"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "a2"}}, {"bk-C", {}}}},
        // Skipping the last file of a booking keeps its entry.
        {Op::skip, {0}, "", "", true,
         BookingNames{{"bk-A", {}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "a2"}}, {"bk-C", {}}}},
    }},
    {"ReassignFromTwoBookingsAndAGroupIntoANewBooking", true, {
        // Booking files first (bookings in id order), then the group's in the order given.
        {Op::reassign, {7, 2, 0}, "bk-new", "", true,
         BookingNames{{"bk-A", {"a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}, {"bk-new", {"a1", "b1", "u2"}}},
         GroupIndices{{"unmatched-0", {6}}, {"unmatched-1", {8}}}},
        // A file already in the target moves to its end.
        {Op::reassign, {0}, "bk-new", "", true,
         BookingNames{{"bk-A", {"a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}, {"bk-new", {"b1", "u2", "a1"}}}},
        // Both indices of one unmatched file bring it once.
        {Op::reassign, {3, 6}, "bk-C", "", true,
         BookingNames{{"bk-A", {"a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {"u1"}}, {"bk-new", {"b1", "u2", "a1"}}},
         GroupIndices{{"unmatched-0", {}}, {"unmatched-1", {8}}}},
    }},
    {"AssignAGroupThenSkipItsFilesByEitherIndex", true, {
        {Op::assign_group, {}, "unmatched-0", "bk-B", true,
         BookingNames{{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "u1", "u2"}}, {"bk-C", {}}},
         GroupIndices{{"unmatched-1", {8}}}},
        // u1 through its index among the unmatched files, u2 through its group index.
        {Op::skip, {3}, "", "", true,
         BookingNames{{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "u2"}}, {"bk-C", {}}}},
        {Op::skip, {7}, "", "", true,
         BookingNames{{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}}},
        // The group is gone after its first assignment.
        {Op::assign_group, {}, "unmatched-0", "bk-A", false},
        // Any booking id will do, also one the scan did not propose.
        {Op::assign_group, {}, "unmatched-1", "bk-elsewhere", true,
         BookingNames{{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}, {"bk-elsewhere", {"u3"}}},
         GroupIndices{}},
    }},
    {"AFileLeavesItsGroupWhicheverIndexNamesIt", true, {
        // Skipped through its unmatched index, u1 must not stay in its group to be imported.
        {Op::skip, {3}, "", "", true, std::nullopt, GroupIndices{{"unmatched-0", {7}}, {"unmatched-1", {8}}}},
        // Moved through its unmatched index, u3 must not be imported a second time from its group.
        {Op::reassign, {5}, "bk-A", "", true,
         BookingNames{{"bk-A", {"a1", "a2", "u3"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {}}},
         GroupIndices{{"unmatched-0", {7}}, {"unmatched-1", {}}}},
        // Assigning the emptied group adds nothing and still removes it.
        {Op::assign_group, {}, "unmatched-1", "bk-B", true, std::nullopt, GroupIndices{{"unmatched-0", {7}}}},
        {Op::assign_group, {}, "unmatched-0", "bk-C", true,
         BookingNames{{"bk-A", {"a1", "a2", "u3"}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1"}}, {"bk-C", {"u2"}}},
         GroupIndices{}},
    }},
    {"CategoriesByIndex", true, {
        {Op::set_category, {0, 6}, "aerial", "", true, std::nullopt, std::nullopt,
         CategoryNames{{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "interior"}, {"u1", "aerial"}}},
        // Only the index that names a file counts.
        {Op::set_category, {99, 8}, "exterior", "", true, std::nullopt, std::nullopt,
         CategoryNames{{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "interior"}, {"u1", "aerial"}, {"u3", "exterior"}}},
        {Op::set_category, {99}, "exterior", "", false},
        // Names are compared exactly.
        {Op::set_category, {1}, "Interior", "", false},
        {Op::set_category, {1}, "clip", "", false},
        {Op::set_category, {}, "interior", "", false},
        // A skipped file can still be given a category.
        {Op::skip, {2}, "", "", true,
         BookingNames{{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}}},
        {Op::set_category, {2}, "exterior", "", true, std::nullopt, std::nullopt,
         CategoryNames{{"a1", "aerial"}, {"a2", "exterior"}, {"b1", "exterior"}, {"u1", "aerial"}, {"u3", "exterior"}}},
    }},
    {"UnknownIdsAndIndicesChangeNothing", true, {
        {Op::skip, {}, "", "", false},
        {Op::skip, {42, 9}, "", "", false},
        {Op::reassign, {}, "bk-A", "", false},
        {Op::reassign, {42}, "bk-new", "", false},
        {Op::assign_group, {}, "unmatched-9", "bk-A", false},
        {Op::assign_group, {}, "bk-A", "bk-B", false},
        {Op::move_booking, {}, "bk-X", "bk-A", false},
        {Op::move_booking, {}, "bk-C", "bk-A", false},
        // One known index among unknown ones is enough.
        {Op::skip, {42, 2, 43}, "", "", true,
         BookingNames{{"bk-A", {"a1", "a2"}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}}},
    }},
    {"MoveAWholeBooking", true, {
        {Op::move_booking, {}, "bk-A", "bk-B", true,
         BookingNames{{"bk-A", {}}, {"bk-A2", {"a3"}}, {"bk-B", {"b1", "a1", "a2"}}, {"bk-C", {}}}},
        {Op::move_booking, {}, "bk-A", "bk-B", false},
        // Onto itself: the booking keeps every file.
        {Op::move_booking, {}, "bk-B", "bk-B", false},
        {Op::move_booking, {}, "bk-B", "bk-new", true,
         BookingNames{{"bk-A", {}}, {"bk-A2", {"a3"}}, {"bk-B", {}}, {"bk-C", {}}, {"bk-new", {"b1", "a1", "a2"}}}},
        // Files that no proposed booking shows (a later visit's) move too.
        {Op::move_booking, {}, "bk-A2", "bk-new", true,
         BookingNames{{"bk-A", {}}, {"bk-A2", {}}, {"bk-B", {}}, {"bk-C", {}}, {"bk-new", {"b1", "a1", "a2", "a3"}}}},
    }},
    {"NothingHeldBeforeTheFirstScan", false, {
        {Op::skip, {0}, "", "", false},
        {Op::reassign, {0}, "bk-A", "", false},
        {Op::set_category, {0}, "aerial", "", false},
        {Op::assign_group, {}, "unmatched-0", "bk-A", false},
        {Op::move_booking, {}, "bk-A", "bk-B", false},
    }},
};
// clang-format on

// Every file in a booking list is a faithful copy of the scanned record with its path (the
// return visit's file was never indexed).
void expect_copies_of_scanned(services::AppState& state)
{
    auto scanned = state.scanned_files.snapshot();
    for (const auto& [id, files] : state.booking_files.snapshot()) {
        for (const auto& photo : files) {
            bool found = photo.path == testing_support::sample_path("a3");
            for (const auto& [index, record] : scanned) {
                found = found || record == photo;
            }
            EXPECT_TRUE(found) << id << " " << photo.path;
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
    auto bookings = testing_support::booking_names(state);
    auto groups = testing_support::group_indices(state);
    auto categories = testing_support::category_names(state);
    if (GetParam().held) {
        ASSERT_EQ(bookings.size(), 4u);
        ASSERT_EQ(groups.size(), 2u);
        ASSERT_EQ(categories.size(), 3u);
    }
    int number = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++number));
        EXPECT_EQ(apply(state, step), step.reply);
        bookings = step.bookings.value_or(bookings);
        groups = step.groups.value_or(groups);
        categories = step.categories.value_or(categories);
        EXPECT_EQ(testing_support::booking_names(state), bookings);
        EXPECT_EQ(testing_support::group_indices(state), groups);
        EXPECT_EQ(testing_support::category_names(state), categories);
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
