/*
 * Runs the index-driven polling loop on the test thread against scripted fetches, an in-memory
 * store and a counted number of ticks. The loop reads its index from the store, fetches what
 * follows it, processes the items in order and stores the index after each success. A failed item
 * ends the loop with an error and leaves its own index under a second key, while a suspended item
 * only stops the batch until the next tick. The fixture logs fetches, items and waits in one list,
 * so the tests can compare whole sequences and then look at what was stored.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "polling/polling.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "util/errors.h"
#include "util/persistence/state.h"

namespace varnel::polling {
namespace {

using ::testing::ElementsAre;
using util::persistence::dataPersister;
using util::persistence::ScopedState;

// A sentinel, so errors::Is can still find it after the loop has wrapped it in its own text.
const Error ErrBoom{errors::kSentinel, "boom"};

// A store in memory that records every write and can be made to fail them.
class RecordingStore final : public dataPersister {
 public:
  // The attempt is recorded before it can fail, so writes also shows operations that never reached
  // data. Deleting an absent key is harmless here.
  void deleteValue(std::string_view scope, std::string_view key) override {
    writes.push_back("delete " + std::string(key));
    if (failWrites) throw Error("disk full");
    data[std::string(scope)].erase(std::string(key));
  }
  // Reads are neither recorded nor made to fail. They use find, so asking for an unknown scope or
  // key does not create it.
  std::optional<std::string> getValue(std::string_view scope, std::string_view key) override {
    auto s = data.find(std::string(scope));
    if (s == data.end()) return std::nullopt;
    auto v = s->second.find(std::string(key));
    if (v == s->second.end()) return std::nullopt;
    return v->second;
  }
  void setValue(std::string_view scope, std::string_view key, std::string_view value) override {
    writes.push_back("set " + std::string(key) + "=" + std::string(value));
    if (failWrites) throw Error("disk full");
    data[std::string(scope)][std::string(key)] = std::string(value);
  }

  // Scope first, then key. The loop under test uses the scope "acct" with the keys "audit" and
  // "audit_error".
  std::map<std::string, std::map<std::string, std::string>> data;
  std::vector<std::string> writes;
  bool failWrites = false;
};

// An item of a made-up feed: its next index, and how its process step ends.
struct Item {
  std::string next;
  // Success is the default, so a script only spells out the outcome of items that do not succeed.
  enum { kOk, kFail, kSuspend, kThrow } outcome = kOk;
};

// Drives one loop on the test thread: fetches answer from a script keyed by
// the index asked for, ticks are granted a fixed number of times, and every
// step is written to a log so a test can check the exact sequence.
class PollWithIndexTest : public ::testing::Test {
 public:
  // state_ is built from store_, so store_ must stay declared before it.
  PollWithIndexTest() : store_(std::make_shared<RecordingStore>()), state_("acct", store_) {}

  // Returns normally when a wait is refused; failures leave it as exceptions, which tests catch
  // with CatchError. The script and the log survive a call, so a test that runs twice resets what
  // it needs.
  void Run() {
    PollWithIndex<Item>(
        ctx_, [this] { return state_.WithEventAuditIndex(); },
        [this](const Context&, const std::string& index) {
          log_.push_back("fetch " + index);
          if (fetch_fails_) throw ErrBoom;
          auto it = batches_.find(index);
          if (it == batches_.end()) return std::vector<Item>{};
          auto batch = it->second;
          batches_.erase(it);  // a batch is answered once, then the feed is empty
          return batch;
        },
        [this](const Context&, const Item& item, const std::string& current) -> ProcessResult {
          // current is the index reached so far, not the one of this item, so the log also shows
          // whether the previous item moved it.
          log_.push_back("process " + item.next + " at " + current);
          // The four ways an item can end: a failure reported as a value, a suspension (not done,
          // yet no error), an exception escaping the step, and success.
          switch (item.outcome) {
            case Item::kFail:
              return {item.next, false, std::make_shared<Error>(ErrBoom)};
            case Item::kSuspend:
              return {item.next, false, nullptr};
            case Item::kThrow:
              throw Error("escaped");
            default:
              return {item.next, true, nullptr};
          }
        },
        [this](const Context&) {
          log_.push_back("wait");
          // Compares before decrementing: with ticks_ at 1 the first wait is granted and the
          // second refused, which ends the loop. The counter then stands at -1.
          return ticks_-- > 0;
        },
        "test.Item");
  }

  // Gives a missing key a text of its own, so it cannot be mistaken for a stored empty value.
  std::string Stored(const std::string& key) {
    auto v = store_->getValue("acct", key);
    return v ? *v : "<absent>";
  }

  Context ctx_;
  std::shared_ptr<RecordingStore> store_;
  ScopedState state_;
  std::map<std::string, std::vector<Item>> batches_;
  bool fetch_fails_ = false;
  int ticks_ = 0;  // ticks granted before the wait reports the end of the context
  std::vector<std::string> log_;
};

// Item 1 succeeds, so the index becomes 1 and the error key is cleared. Item 2 fails, so only the
// error key is written and item 3 is never reached; a new run would start again after 1.
TEST_F(PollWithIndexTest, SecondOfThreeItemsFailingKeepsTheFirstIndexAndTheSecondAsError) {
  batches_[""] = {{"1"}, {"2", Item::kFail}, {"3"}};
  const ErrorPtr err = testing::CatchError([&] { Run(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "error processing item at 2: boom");
  EXPECT_TRUE(errors::Is(*err, ErrBoom));
  EXPECT_THAT(log_, ElementsAre("fetch ", "process 1 at ", "process 2 at 1"));
  EXPECT_EQ(Stored("audit"), "1");
  EXPECT_EQ(Stored("audit_error"), "2");
  // On success the index is written before the error key is deleted.
  EXPECT_THAT(store_->writes, ElementsAre("set audit=1", "delete audit_error", "set audit_error=2"));
}

// The wait comes only once a fetch brings nothing: 10 leads to 12, 12 to 13, and the empty answer
// at 13 ends the draining.
TEST_F(PollWithIndexTest, AFullBatchIsFollowedByAnImmediateFetchFromItsLastIndex) {
  store_->data["acct"]["audit"] = "10";
  batches_["10"] = {{"11"}, {"12"}};
  batches_["12"] = {{"13"}};
  Run();
  EXPECT_THAT(log_, ElementsAre("fetch 10", "process 11 at 10", "process 12 at 11", "fetch 12", "process 13 at 12",
                                "fetch 13", "wait"));
  EXPECT_EQ(Stored("audit"), "13");
}

// With nothing stored the index is the empty string. Empty answers must not write to the store.
TEST_F(PollWithIndexTest, AnEmptyBatchWaitsForTheTickBeforeFetchingAgain) {
  ticks_ = 1;
  Run();
  EXPECT_THAT(log_, ElementsAre("fetch ", "wait", "fetch ", "wait"));
  EXPECT_TRUE(store_->writes.empty());
}

// A platform that answers "after" inclusively hands back the item at the
// index again; fetching at once would repeat that forever.
TEST_F(PollWithIndexTest, ABatchEndingAtTheIndexItWasFetchedWithWaitsForTheTick) {
  // The only item has the index that was asked for, so the loop has made no progress and must
  // wait. Its second fetch finds the script used up.
  store_->data["acct"]["audit"] = "7";
  batches_["7"] = {{"7"}};
  ticks_ = 1;
  Run();
  EXPECT_THAT(log_, ElementsAre("fetch 7", "process 7 at 7", "wait", "fetch 7", "wait"));

  // Progress beyond the index, even through it, still drains at once.
  log_.clear();
  // The first run left the counter at -1 and used up the batch, so both are set again. This time
  // the batch ends at 8, which differs from 7, and the next fetch follows without a wait.
  ticks_ = 0;
  batches_["7"] = {{"7"}, {"8"}};
  Run();
  EXPECT_THAT(log_, ElementsAre("fetch 7", "process 7 at 7", "process 8 at 7", "fetch 8", "wait"));
}

// A suspension is not an error: Run returns normally, the index stays at 1, and item 3 is dropped
// with the rest of the batch, to be fetched again from there.
TEST_F(PollWithIndexTest, ASuspendedItemLeavesTheRestOfTheBatchAndTheIndexForTheNextTick) {
  testing::LogCapture logs;
  batches_[""] = {{"1"}, {"2", Item::kSuspend}, {"3"}};
  Run();
  EXPECT_THAT(log_, ElementsAre("fetch ", "process 1 at ", "process 2 at 1", "wait"));
  EXPECT_EQ(Stored("audit"), "1");
  auto record = logs.Find("polling suspended");
  ASSERT_TRUE(record);
  EXPECT_EQ(testing::AttrText(*record, "item"), "2");
  EXPECT_EQ(testing::AttrText(*record, "function"), "Poll");
  EXPECT_EQ(testing::AttrText(*record, "type"), "test.Item");
  // There was a single fetch, made before an index was stored, hence the empty text.
  auto fetch = logs.Find("fetchItems");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->level, util::logging::Level::Debug);
  EXPECT_EQ(testing::AttrText(*fetch, "index"), "");
}

// The store starts as a failed run leaves it: 4 done, 5 failed. Once 5 succeeds, it must be the
// index and no longer the error.
TEST_F(PollWithIndexTest, ASuccessRemovesTheErrorFormLeftByAnEarlierRun) {
  store_->data["acct"] = {{"audit", "4"}, {"audit_error", "5"}};
  batches_["4"] = {{"5"}};
  Run();
  EXPECT_EQ(Stored("audit"), "5");
  EXPECT_EQ(Stored("audit_error"), "<absent>");
}

TEST_F(PollWithIndexTest, FailuresOfTheLoopsOwnStepsNameTheStep) {
  struct Case {
    const char* name;
    // Gets the fixture as an argument because these lambdas capture nothing; this works since the
    // fixture's members are public.
    std::function<void(PollWithIndexTest&)> arrange;
    const char* text;
  };
  const Case cases[] = {
      {"fetch", [](PollWithIndexTest& t) { t.fetch_fails_ = true; }, "error fetching items: boom"},
      {"index write",
       [](PollWithIndexTest& t) {
         t.batches_[""] = {{"1"}};
         t.store_->failWrites = true;
       },
       "error updating index: disk full"},
      // The item's own failure is reported even when its error form cannot
      // be written.
      {"error write",
       [](PollWithIndexTest& t) {
         t.batches_[""] = {{"1", Item::kFail}};
         t.store_->failWrites = true;
       },
       "error processing item at 1: boom"},
      {"step throwing",
       [](PollWithIndexTest& t) {
         // An escaped exception brings no result with the item's index, so the message names the
         // current index, which is empty here.
         t.batches_[""] = {{"1", Item::kThrow}};
       },
       "error processing item at : escaped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollWithIndexTest& t = *this;
    // All rows share one fixture object, so the script and switches of the previous row are
    // cleared. No earlier row gets an index stored, so each run still begins by asking for the
    // empty index.
    t.batches_.clear();
    t.fetch_fails_ = false;
    t.store_->failWrites = false;
    c.arrange(t);
    EXPECT_EQ(testing::TextOf(testing::CatchError([&] { t.Run(); })), c.text);
  }
}

// Without an index the loop cannot know where to start, so the error must surface before the fetch
// callback is called.
TEST_F(PollWithIndexTest, AnIndexThatCannotBeReadEndsTheLoopBeforeAnyFetch) {
  const ErrorPtr err = testing::CatchError([&] {
    PollWithIndex<Item>(
        ctx_, []() -> util::persistence::IndexHandle { throw ErrBoom; },
        [this](const Context&, const std::string&) {
          log_.push_back("fetch");
          return std::vector<Item>{};
        },
        [](const Context&, const Item&, const std::string&) { return ProcessResult{}; },
        [](const Context&) { return false; }, "test.Item");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "error getting index: boom");
  EXPECT_TRUE(errors::Is(*err, ErrBoom));
  EXPECT_TRUE(log_.empty());
}

// Cancelling is not a failure for the loop: it returns without throwing, stores the item in hand,
// and neither starts item 2 nor waits.
TEST_F(PollWithIndexTest, AContextEndedDuringAnItemEndsTheLoopAfterStoringIt) {
  util::CancelScope scope(ctx_);
  batches_[""] = {{"1"}, {"2"}};
  PollWithIndex<Item>(
      scope.Ctx(), [this] { return state_.WithEventAuditIndex(); },
      [this](const Context&, const std::string& index) {
        log_.push_back("fetch " + index);
        // Hands the batch over and leaves an empty one behind, so a repeated fetch would bring
        // nothing.
        return std::exchange(batches_[index], {});
      },
      [&](const Context&, const Item& item, const std::string&) {
        log_.push_back("process " + item.next);
        scope.Cancel();  // the handler finishes its item anyway
        return ProcessResult{item.next, true, nullptr};
      },
      [this](const Context&) {
        log_.push_back("wait");
        return false;
      },
      "test.Item");
  EXPECT_THAT(log_, ElementsAre("fetch ", "process 1"));
  EXPECT_EQ(Stored("audit"), "1");
}

}  // namespace
}  // namespace varnel::polling
