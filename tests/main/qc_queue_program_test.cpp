// The fake-service program's QC queue, as the tests that start the real application use it.
#include "services/qc/qc_queue.hpp"
#include "support/fake_service_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace qc = services::photo_qc;

namespace {

TEST(FakeServiceProgram, ServesTheQcQueueAndItsFailures)
{
    testing_support::TempDir folder;
    // The first shoot has a delivery id and the second has none, so the actions below name one as
    // "dl-1" and the other by its booking id, "bk-2".
    const util::Json shoots = {
        {{"booking_id", "bk-1"}, {"delivery_id", "dl-1"}, {"dropbox_folder_path", "/A"}},
        {{"booking_id", "bk-2"}, {"dropbox_folder_path", "/B"}}};
    {
        // "ack_refused" makes the fake service answer 409 to an ack of "bk-2", while that shoot
        // stays in the queue.
        testing_support::FakeServiceProcess fake(
            folder.path(), {{"qc_queue", {{"shoots", shoots}, {"ack_refused", {"bk-2"}}}}});
        testing_support::TestApp t(fake.origin());
        auto queue = qc::fetch_qc_queue(*t, "key-1");
        // Both layers must hold: the fetch worked, and it found a queue. The message takes the
        // error's sentence only if there is an error to read.
        ASSERT_TRUE(queue && *queue) << (queue ? "no queue" : queue.error().sentence());
        EXPECT_EQ((*queue)->shoots.size(), 2u);
        EXPECT_TRUE(qc::post_qc_queue_action(*t, "key-1", "dl-1", "ack", util::Json::object()));
        EXPECT_EQ(
            qc::post_qc_queue_action(*t, "key-1", "bk-2", "ack", util::Json::object()).error().sentence(),
            "ack returned 409 Conflict");
        // Done and ok takes a shoot off the queue; not ok leaves it.
        EXPECT_TRUE(qc::post_qc_queue_action(*t, "key-1", "bk-2", "done", {{"ok", false}}));
        EXPECT_TRUE(qc::post_qc_queue_action(*t, "key-1", "dl-1", "done", {{"ok", true}}));
        queue = qc::fetch_qc_queue(*t, "key-1");
        ASSERT_TRUE(queue && *queue);
        // Asserted before the first entry is read. "dl-1" has gone and "bk-2", reported as not ok,
        // is left.
        ASSERT_EQ((*queue)->shoots.size(), 1u);
        EXPECT_EQ((*queue)->shoots[0].booking_id, "bk-2");
        EXPECT_EQ(fake.requests_to("POST", "/api/desktop/qc-queue/dl-1/done").size(), 1u);
    }
    struct Case {
        const char* mode;
        const char* failure;
    };
    // A null `failure` marks the mode that is read as "no queue" and not as an error; the other
    // two name text that the error must contain.
    for (const Case& c :
         {Case{"missing", nullptr}, Case{"broken", "queue returned 500 Internal Server Error"},
          Case{"garbled", "missing field `shoots`"}}) {
        testing_support::FakeServiceProcess fake(folder.path(), {{"qc_queue", {{"mode", c.mode}}}});
        testing_support::TestApp t(fake.origin());
        auto queue = qc::fetch_qc_queue(*t, "key-1");
        if (c.failure == nullptr) {
            ASSERT_TRUE(queue) << c.mode;
            EXPECT_FALSE(*queue) << c.mode;
        } else {
            ASSERT_FALSE(queue) << c.mode;
            // Looks for a part of the sentence, so the error may say more around it.
            EXPECT_NE(queue.error().sentence().find(c.failure), std::string::npos)
                << queue.error().sentence();
        }
    }
}

} // namespace
