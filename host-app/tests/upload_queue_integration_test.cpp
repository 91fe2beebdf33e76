// The upload queue: its commands, its file (byte for byte what Python's json module
// writes with two-space indents), a restart, and a file that cannot be read in full.
#include <gtest/gtest.h>

#include <cstdio>

#include "stem_test_support.hpp"
#include "stems/upload_queue.hpp"

namespace tunevane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UploadQueueTest : public StemAppTest {
 protected:
  fs::path queue_file() const { return data_dir() / "qb_upload_queue.json"; }

  // The old app is released before SetUp builds the next one while dir_ stays, so the new app
  // knows of the queue only what the file holds.
  void restart() {
    app_.reset();
    SetUp();
  }

  // What Python writes for the same items, their keys in the program's order.
  std::string python_dump(const json& items) {
    // ordered_json keeps the order of insertion where plain json sorts its keys, so the list below
    // fixes the order in the file. item.at throws on a missing key, so an item must carry all
    // eight.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const json& item : items) {
      nlohmann::ordered_json o;
      for (const char* key : {"id", "path", "artist", "title", "harmony", "hq", "online_lyrics", "title_screen"})
        o[key] = item.at(key);
      list.push_back(o);
    }
    const fs::path in = dir_ / "items.json";
    write_file(in, nlohmann::ordered_json{{"items", list}}.dump());
    const fs::path out = dir_ / "python.json";
    const std::string cmd = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
                            "open(sys.argv[2],'w',encoding='utf-8').write(json.dumps(d, indent=2, ensure_ascii=False))\" '" +
                            in.string() + "' '" + out.string() + "'";
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a string cannot do.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(out);
  }
};

TEST_F(UploadQueueTest, TheFileIsWhatPythonWritesAndSurvivesARestart) {
  write_file(dir_ / "song.mp3", "audio");
  // The texts cover what JSON must escape (tab, quotes, backslash, \x07, \x1f) and what it leaves
  // alone (the slash, \x7f, letters outside ASCII).
  json added = call_ok(*app_, "qb_queue_add",
                       {{"items",
                         {{{"path", (dir_ / "song.mp3").string()}, {"artist", "Sigur Rós"}, {"title", "Tab\there \"q\" \\ /"},
                           {"harmony", true}, {"title_screen", "neon"}},
                          {{"path", "  "}},
                          {{"path", "/m/\u00e9t\u00e9 \u2603.wav"}, {"hq", true}, {"online_lyrics", true},
                           {"title", std::string("bell\x07") + "\x1f\x7f"}}}}});
  const json items = added["items"];
  ASSERT_EQ(items.size(), 2u) << "a blank path is dropped";
  EXPECT_TRUE(items[0]["id"].get<std::string>().ends_with("-1"));
  // The dropped song takes no number: the third of the batch becomes -2.
  EXPECT_TRUE(items[1]["id"].get<std::string>().ends_with("-2"));
  EXPECT_EQ(items[1]["artist"], "");
  EXPECT_EQ(items[1]["title_screen"], "");
  EXPECT_EQ(added["uploading"], nullptr);
  EXPECT_EQ(read_file(queue_file()), python_dump(items));

  std::vector<json> changes;
  for (const auto& e : events_->events())
    if (e.name == "qb-queue-changed") changes.push_back(json::parse(e.payload_json));
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front()["items"], items);

  restart();
  EXPECT_EQ(call_ok(*app_, "qb_queue_list")["items"], items);
  // Ids of a new run count from 1 again, after the items kept.
  json more = call_ok(*app_, "qb_queue_add", {{"items", {{{"path", "/x.mp3"}}}}});
  EXPECT_EQ(more["items"].size(), 3u);
  // Both items[0] and items[2] now end in -1, so the number alone does not tell items of two runs
  // apart.
  EXPECT_TRUE(more["items"][2]["id"].get<std::string>().ends_with("-1"));
}

TEST_F(UploadQueueTest, AnEmptyQueueIsWrittenAsAnEmptyList) {
  // Adding nothing still saves, which is what brings the file into being here.
  call_ok(*app_, "qb_queue_add", {{"items", json::array()}});
  EXPECT_EQ(read_file(queue_file()), "{\n  \"items\": []\n}");
}

TEST_F(UploadQueueTest, BadArgumentsQueueNothing) {
  for (const json& items : {json{{{"artist", "no path"}}}, json{{{"path", "/a"}, {"hq", "yes"}}},
                            json{{{"path", "/a"}, {"title", nullptr}}}}) {
    call_error(*app_, "qb_queue_add", {{"items", items}});
  }
  EXPECT_TRUE(call_ok(*app_, "qb_queue_list")["items"].empty());
  EXPECT_FALSE(fs::exists(queue_file()));
}

// What the file cannot take is not queued: the worker would upload songs the windows
// were never told of and the next start forgets.
TEST_F(UploadQueueTest, ABatchTheFileCannotTakeQueuesNothing) {
  const json kept = call_ok(*app_, "qb_queue_add", {{"items", {{{"path", "/kept.mp3"}}}}})["items"];
  // The first add wrote this file, and a folder can take its name only once it is gone.
  fs::remove(queue_file());
  fs::create_directory(queue_file());  // a folder where the file goes: the save fails
  EXPECT_FALSE(call_error(*app_, "qb_queue_add", {{"items", {{{"path", "/lost.mp3"}}}}}).empty());
  EXPECT_EQ(call_ok(*app_, "qb_queue_list")["items"], kept);
  for (const auto& e : events_->events())
    EXPECT_EQ(e.payload_json.find("/lost.mp3"), std::string::npos) << "an event shows a song not queued: " << e.name;

  fs::remove(queue_file());
  const json items = call_ok(*app_, "qb_queue_add", {{"items", {{{"path", "/next.mp3"}}}}})["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], kept[0]);
  EXPECT_EQ(items[1]["path"], "/next.mp3");
  EXPECT_TRUE(items[1]["id"].get<std::string>().ends_with("-2")) << "the refused song took no number";
  // A save writes the whole list, so the kept song is back in the file although its first file was
  // deleted above.
  EXPECT_EQ(read_file(queue_file()), python_dump(items));
}

TEST_F(UploadQueueTest, RemovingRefusesTheSongBeingUploaded) {
  json items = call_ok(*app_, "qb_queue_add", {{"items", {{{"path", "/a.mp3"}}, {{"path", "/b.mp3"}}}}})["items"];
  auto state = app_->states().get<QbQueueState>();
  {
    std::lock_guard lock(state->status_mutex);
    state->status.uploading = items[0]["id"].get<std::string>();
  }
  EXPECT_EQ(call_error(*app_, "qb_queue_remove", {{"id", items[0]["id"]}}), "That song is uploading right now");
  // With the file out of the way, its absence afterwards proves that no save took place.
  fs::remove(queue_file());
  // An id that is not queued changes nothing and writes no file.
  EXPECT_EQ(call_ok(*app_, "qb_queue_remove", {{"id", "nope"}})["items"].size(), 2u);
  EXPECT_FALSE(fs::exists(queue_file()));
  // The song behind the marked one can go during the upload, and the mark stays.
  json left = call_ok(*app_, "qb_queue_remove", {{"id", items[1]["id"]}});
  EXPECT_EQ(left["items"], json::array({items[0]}));
  EXPECT_EQ(left["uploading"], items[0]["id"]);
  EXPECT_EQ(read_file(queue_file()), python_dump(json::array({items[0]})));
}

TEST_F(UploadQueueTest, AFileThatCannotBeReadInFullIsKeptAsideAndItsGoodItemsLoad) {
  // The unknown key and the missing flags do not spoil this item: it loads in the first two cases.
  const std::string good = R"({"id":"1-1","path":"/a.mp3","artist":"A","title":"T","extra":1})";
  struct Case {
    std::string text;
    size_t loaded;
  };
  // A missing title or a flag of the wrong type costs just that item. Text cut off in the middle
  // of the list loads nothing, though its first item is complete, and neither does a top level
  // that is an array.
  const Case cases[] = {
      {R"({"items":[)" + good + R"(,{"id":"1-2","path":"/b.mp3","artist":"B"}]})", 1},
      {R"({"items":[)" + good + R"(,{"id":"1-3","path":"/c","artist":"C","title":"T","hq":"yes"}]})", 1},
      {"{\"items\": [" + good + ",", 0},
      {R"([1,2])", 0},
  };
  const fs::path file = dir_ / "elsewhere" / "qb_upload_queue.json";
  for (const Case& c : cases) {
    // Clears what the last case set aside; otherwise the name ending in -2 would be taken already
    // and the checks below would look at the wrong file.
    fs::remove_all(file.parent_path());
    write_file(file, c.text);
    // A file an earlier start set aside is never overwritten.
    write_file(file.string() + ".unreadable", "older");
    LoadedQueue loaded = load_upload_queue(file);
    EXPECT_EQ(loaded.items.size(), c.loaded) << c.text;
    ASSERT_TRUE(loaded.last_error.has_value()) << c.text;
    EXPECT_NE(loaded.last_error->find(file.string() + ".unreadable-2"), std::string::npos) << *loaded.last_error;
    EXPECT_EQ(read_file(file.string() + ".unreadable"), "older");
    EXPECT_EQ(read_file(file.string() + ".unreadable-2"), c.text);
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(load_upload_queue(dir_ / "missing.json").last_error, std::nullopt);

  // At start-up the good items are queued and the next change writes them back.
  app_.reset();
  // The file is planted after the old app is released and before SetUp, so that the new app finds
  // it at its start.
  write_file(queue_file(), cases[0].text);
  SetUp();
  json items = call_ok(*app_, "qb_queue_list")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], "1-1");
  EXPECT_TRUE(fs::exists(data_dir() / "qb_upload_queue.json.unreadable"));
  // Adding nothing serves to force a save. The good item comes back with its missing flags filled
  // in and the unknown key dropped.
  call_ok(*app_, "qb_queue_add", {{"items", json::array()}});
  EXPECT_EQ(read_file(queue_file()), python_dump(items));
}

}  // namespace
}  // namespace tunevane::app::testing
