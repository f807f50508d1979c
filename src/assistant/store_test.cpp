#include "assistant/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::assistant {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store = *Store::NewStore(homes.data_home()); }
  std::string settingsPath() const { return homes.data_home() + "/assistant/config.json"; }
  testutil::TestHomes homes;
  std::shared_ptr<Store> store;
};

TEST_F(StoreTest, EmptyStateAndDefaults) {
  auto [s, err] = store->LoadSettings();
  EXPECT_FALSE(err);
  EXPECT_EQ(json::Marshal(ToJSON(s)), json::Marshal(ToJSON(DefaultSettings())));
  EXPECT_EQ(s.WeeklyReport.Weekday, 5);
  EXPECT_TRUE(store->ListChats()->empty());
  EXPECT_TRUE(store->ListReports("", 0)->empty());
  auto blank = Store::NewStore("  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)->HomeDir(), homes.data_home()) << "a blank folder is the data home";
}

TEST_F(StoreTest, SettingsDecodeOverDefaultsAndCorrections) {
  struct Case {
    std::string file;
    std::function<void(const AssistantSettings&)> check;
  } cases[] = {
      {"{}", [](const AssistantSettings& s) { EXPECT_EQ(json::Marshal(ToJSON(s)), json::Marshal(ToJSON(DefaultSettings()))); }},
      {R"({"weekly_report":{"enabled":true}})",
       [](const AssistantSettings& s) {
         EXPECT_TRUE(s.WeeklyReport.Enabled);
         EXPECT_EQ(s.WeeklyReport.Weekday, 5);
         EXPECT_EQ(s.WeeklyReport.TimeOfDay, "17:30");
       }},
      {R"({"weekly_report":{"weekday":0},"daily_report":{"workdays_only":false}})",
       [](const AssistantSettings& s) {
         EXPECT_EQ(s.WeeklyReport.Weekday, 0);
         EXPECT_FALSE(s.DailyReport.WorkdaysOnly);
       }},
      {R"({"weekly_report":{"weekday":9},"daily_report":{"time":"   "},"default_permission":""})",
       [](const AssistantSettings& s) {
         EXPECT_EQ(s.WeeklyReport.Weekday, 5);
         EXPECT_EQ(s.DailyReport.TimeOfDay, "18:00");
         EXPECT_EQ(s.DefaultPermission, "read-only");
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::WriteFileAtomic(settingsPath(), c.file));
    auto [s, err] = store->LoadSettings();
    EXPECT_FALSE(err) << c.file;
    c.check(s);
  }
}

TEST_F(StoreTest, BrokenSettingsAreNeverOverwritten) {
  ASSERT_TRUE(platform::WriteFileAtomic(settingsPath(), "not json"));
  auto [s, err] = store->LoadSettings();
  EXPECT_TRUE(err);
  EXPECT_EQ(s.DefaultPermission, "read-only");
  auto [u, uerr] = store->UpdateSettings([](AssistantSettings& x) { x.DefaultEngine = "codex"; });
  EXPECT_TRUE(uerr);
  EXPECT_EQ(*platform::ReadFile(settingsPath()), "not json");

  ASSERT_TRUE(platform::RemoveFile(settingsPath()));
  auto [w, werr] = store->UpdateSettings([](AssistantSettings& x) { x.DefaultEngine = "codex"; });
  EXPECT_FALSE(werr);
  auto text = *platform::ReadFile(settingsPath());
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(store->LoadSettings().first.DefaultEngine, "codex");
  EXPECT_EQ(platform::Stat(settingsPath())->name, "config.json");
}

TEST_F(StoreTest, ChatsAndIds) {
  ChatSession c;
  c.ID = "chat_a.b";
  c.Title = "t";
  c.CreatedAt = "2026-01-01T00:00:00Z";
  c.UpdatedAt = "2026-01-02T00:00:00Z";
  ChatMessage m;
  m.ID = "m1";
  m.Role = "user";
  m.Content = std::string(81, 'x');
  c.Messages.push_back(m);
  ASSERT_TRUE(store->SaveChat(c));
  auto got = store->GetChat("chat_ab");
  ASSERT_TRUE(got) << "the dot is dropped from the id";
  EXPECT_EQ(got->ID, "chat_ab");
  EXPECT_TRUE(store->GetChat("../chat_ab").error().Is(platform::ErrNotExist));
  EXPECT_TRUE(store->GetChat("  ").error().Is(platform::ErrNotExist));
  EXPECT_EQ(store->SaveChat(ChatSession{}).error().message(), "invalid chat id");

  ChatSession d = c;
  d.ID = "chat_d";
  d.UpdatedAt = "2026-01-03T00:00:00Z";
  d.Messages[0].Content = std::string(80, 'y');
  ASSERT_TRUE(store->SaveChat(d));
  ASSERT_TRUE(platform::WriteFileAtomic(homes.data_home() + "/assistant/chats/broken.json", "{"));
  auto list = store->ListChats();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "chat_d");
  EXPECT_EQ((*list)[0].LastMessage, std::string(80, 'y'));
  EXPECT_EQ((*list)[1].LastMessage, std::string(80, 'x') + "...");
  EXPECT_TRUE(store->DeleteChat("chat_d"));
  EXPECT_TRUE(store->DeleteChat("chat_d")) << "deleting a missing chat succeeds";
}

TEST_F(StoreTest, ConcurrentChatUpdatesKeepEveryMessage) {
  ChatSession c;
  c.ID = "chat_x";
  ASSERT_TRUE(store->SaveChat(c));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(store->UpdateChat("chat_x", [&](ChatSession& s) {
          ChatMessage m;
          m.ID = std::to_string(t) + "-" + std::to_string(i);
          s.Messages.push_back(m);
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->GetChat("chat_x")->Messages.size(), 80u);
  ASSERT_TRUE(store->DeleteChat("chat_x"));
  auto gone = store->UpdateChat("chat_x", [](ChatSession&) {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(platform::ErrNotExist));
  EXPECT_FALSE(platform::Exists(homes.data_home() + "/assistant/chats/chat_x.json")) << "a deleted chat is not revived";
}

TEST_F(StoreTest, InterruptedAnswersFail) {
  ChatSession c;
  c.ID = "chat_s";
  ChatMessage a;
  a.ID = "a";
  a.Role = "assistant";
  a.Status = "streaming";
  ChatMessage b = a;
  b.ID = "b";
  b.Status = "done";
  c.Messages = {a, b};
  ASSERT_TRUE(store->SaveChat(c));
  EXPECT_EQ(store->FailStreamingMessages("gone"), 1);
  auto got = *store->GetChat("chat_s");
  EXPECT_EQ(got.Messages[0].Status, "error");
  EXPECT_EQ(got.Messages[0].Error, "gone");
  EXPECT_EQ(got.Messages[1].Status, "done");
}

TEST_F(StoreTest, Reports) {
  auto save = [&](std::string id, std::string kind, std::string at) {
    ReportRecord r;
    r.ID = std::move(id);
    r.Kind = std::move(kind);
    r.CreatedAt = std::move(at);
    ASSERT_TRUE(store->SaveReport(r));
  };
  save("rep_1", "daily", "2026-01-01T00:00:00Z");
  save("rep_2", "weekly", "2026-01-02T00:00:00Z");
  save("rep_3", "weekly", "2026-01-03T00:00:00Z");
  EXPECT_EQ(store->ListReports("WEEKLY", 0)->size(), 2u);
  auto two = *store->ListReports("all", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].ID, "rep_3");
  EXPECT_EQ(store->ListReports("", -1)->size(), 3u);
  EXPECT_TRUE(store->GetReport("rep_..1").error().Is(platform::ErrNotExist));
  EXPECT_TRUE(store->DeleteReport("rep_9"));
  EXPECT_EQ(NewID("run").size(), 20u);
}

}  // namespace
}  // namespace tl::assistant
