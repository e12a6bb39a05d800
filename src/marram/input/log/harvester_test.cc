#include "marram/input/log/harvester.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/file/handle.h"
#include "keelson/logp/capture.h"

namespace marram::input::log {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using keelson::common::MapStr;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/harvester_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& content, bool append = false) const {
    const auto p = (path / name).string();
    std::ofstream(p, append ? std::ios::app : std::ios::trunc) << content;
    return p;
  }
};

class FakeOutlet final : public channel::Outleter {
 public:
  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (!closed_) done_.Close();
    closed_ = true;
    return {};
  }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  bool OnEvent(util::Data data) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(data));
    return true;
  }
  std::vector<util::Data> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<util::Data> items_;
  keelson::common::chan::Chan<bool> done_{0};
};

template <class F>
bool WaitFor(F pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

config FastConfig() {
  config c = defaultConfig();
  c.LogSettings.Backoff = 1ms;
  c.LogSettings.MaxBackoff = 2ms;
  return c;
}

file::State StateOf(const std::string& path) {
  file::FileInfo info{path, {}};
  EXPECT_EQ(::stat(path.c_str(), &info.stat), 0);
  return file::NewState(info, path, "log");
}

std::string Raw(const util::Data& d) {
  auto v = d.Event.fields.GetValue("@raw");
  return v ? v->AsString() : "<none>";
}

// A harvester over one file with a fake outlet and the input's table.
struct Fixture {
  file::States states;
  std::shared_ptr<FakeOutlet> outlet = std::make_shared<FakeOutlet>();
  std::vector<util::Data> published;
  std::mutex mu;
  std::shared_ptr<Harvester> h;
  std::jthread runner;
  base::Status result;

  base::Status Make(const config& cfg, file::State state) {
    auto made = NewHarvester(
        "t1", cfg, std::move(state), &states,
        [this](util::Data d) {
          std::lock_guard lock(mu);
          published.push_back(std::move(d));
          return true;
        },
        [this] { return outlet; });
    if (!made) return base::Unexpected(made.error());
    h = *made;
    return {};
  }
  void Start() {
    runner = std::jthread([this] { result = h->Run(); });
  }
  void Join() {
    if (runner.joinable()) runner.join();
  }
  file::State Stored() {
    auto all = states.GetStates();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? file::State{} : all.front();
  }
};

TEST(HarvesterTest, EmitsLinesHoldsAnUnterminatedOneAndUpdatesTheState) {
  TempDir t;
  const auto path = t.Write("a.log", "a\nb\r\n\nc");
  Fixture f;
  ASSERT_TRUE(f.Make(FastConfig(), StateOf(path)));
  ASSERT_TRUE(f.h->Setup());
  f.h->SendStateUpdate();
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_FALSE(f.published[0].HasEvent());
  EXPECT_EQ(f.published[0].State().Offset, 0);
  EXPECT_FALSE(f.published[0].State().Finished);

  f.Start();
  ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 3; }));
  std::this_thread::sleep_for(20ms);  // several back-off rounds at the end
  auto items = f.outlet->Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Raw(items[0]), "a");
  EXPECT_EQ(Raw(items[1]), "b");
  EXPECT_FALSE(items[2].HasEvent());
  EXPECT_EQ(items[0].State().Offset, 2);
  EXPECT_EQ(items[1].State().Offset, 5);
  EXPECT_EQ(items[2].State().Offset, 6);
  EXPECT_EQ(f.Stored().Offset, 6);
  // A plain line: only "@raw", and only meta_tags with the path.
  EXPECT_EQ(items[0].Event.fields.Size(), 1u);
  EXPECT_EQ(items[0].Event.meta.String(), MapStr({{"meta_tags", MapStr({{"file_path", path}}).AsValue()}}).String());

  t.Write("a.log", "\n", true);
  ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 4; }));
  EXPECT_EQ(Raw(f.outlet->Items()[3]), "c");
  f.h->Stop();
  f.Join();
  EXPECT_TRUE(f.result);
  const auto last = f.published.back();
  EXPECT_TRUE(last.State().Finished);
  EXPECT_EQ(last.State().Offset, 8);
  EXPECT_TRUE(f.Stored().Finished);
}

TEST(HarvesterTest, TruncationEndsWithAFinishedStateAtZero) {
  TempDir t;
  const auto path = t.Write("a.log", "one\ntwo\n");
  Fixture f;
  ASSERT_TRUE(f.Make(FastConfig(), StateOf(path)));
  ASSERT_TRUE(f.h->Setup());
  keelson::logp::Capture logs;
  const auto truncated = metrics().filesTruncated->Get();
  f.Start();
  ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 2; }));
  std::filesystem::resize_file(path, 0);
  f.Join();
  EXPECT_THAT(logs.Messages(), Contains("File was truncated. Begin reading file from offset 0: " + path));
  EXPECT_EQ(metrics().filesTruncated->Get(), truncated + 1);
  EXPECT_TRUE(f.Stored().Finished);
  EXPECT_EQ(f.Stored().Offset, 0);
}

TEST(HarvesterTest, RenamedFileIsReadOnUnlessCloseRenamed) {
  for (const bool closeRenamed : {false, true}) {
    TempDir t;
    const auto path = t.Write("a.log", "one\n");
    Fixture f;
    config cfg = FastConfig();
    cfg.LogSettings.CloseRenamed = closeRenamed;
    ASSERT_TRUE(f.Make(cfg, StateOf(path)));
    ASSERT_TRUE(f.h->Setup());
    keelson::logp::Capture logs;
    f.Start();
    ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 1; }));
    std::filesystem::rename(path, path + ".1");
    if (closeRenamed) {
      f.Join();
      EXPECT_THAT(logs.Messages(), Contains("File was renamed: " + path + ". Closing because close_renamed is enabled."));
    } else {
      t.Write("a.log.1", "two\n", true);
      ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 2; }));
      EXPECT_EQ(Raw(f.outlet->Items()[1]), "two");
      f.h->Stop();
      f.Join();
    }
    EXPECT_TRUE(f.Stored().Finished);
  }
}

TEST(HarvesterTest, CloseTimeoutEndsTheHarvester) {
  TempDir t;
  const auto path = t.Write("a.log", "one\n");
  Fixture f;
  config cfg = FastConfig();
  cfg.LogSettings.CloseTimeout = 30ms;
  ASSERT_TRUE(f.Make(cfg, StateOf(path)));
  ASSERT_TRUE(f.h->Setup());
  keelson::logp::Capture logs;
  f.Start();
  f.Join();
  EXPECT_THAT(logs.Messages(), Contains("Closing harvester because close_timeout was reached: " + path));
  EXPECT_THAT(logs.Messages(), Contains("Reader was closed: " + path + ". Closing."));
  EXPECT_EQ(f.Stored().Offset, 4);
}

TEST(HarvesterTest, StoppedBeforeRunClosesItsFileAndFinishesItsState) {
  TempDir t;
  const auto path = t.Write("a.log", "one\n");
  Fixture f;
  ASSERT_TRUE(f.Make(FastConfig(), StateOf(path)));
  const auto open = metrics().harvesterOpenFiles->Get();
  ASSERT_TRUE(f.h->Setup());
  EXPECT_EQ(metrics().harvesterOpenFiles->Get(), open + 1);
  f.h->Stop();
  EXPECT_EQ(metrics().harvesterOpenFiles->Get(), open);
  EXPECT_TRUE(f.Stored().Finished);
  EXPECT_TRUE(f.published.empty());
  const auto started = metrics().harvesterStarted->Get();
  EXPECT_TRUE(f.h->Run());
  EXPECT_EQ(metrics().harvesterStarted->Get(), started);
  EXPECT_TRUE(f.outlet->Items().empty());
}

TEST(HarvesterTest, SetupErrors) {
  TempDir t;
  const auto a = t.Write("a.log", "x\n");
  const auto b = t.Write("b.log", "y\n");
  std::filesystem::create_directory(t.path / "dir");
  const std::string dir = (t.path / "dir").string();
  struct stat dirStat {};
  ASSERT_EQ(::stat(dir.c_str(), &dirStat), 0);

  Fixture wrongFile;
  file::State s = StateOf(b);
  s.Source = a;
  ASSERT_TRUE(wrongFile.Make(FastConfig(), s));
  EXPECT_EQ(wrongFile.h->Setup().error().Text(),
            "Harvester setup failed. Unexpected file opening error: file info is not identical with opened file. "
            "Aborting harvesting and retrying file later again");

  Fixture notRegular;
  ASSERT_TRUE(notRegular.Make(FastConfig(), StateOf(dir)));
  EXPECT_EQ(notRegular.h->Setup().error().Text(),
            "Harvester setup failed. Unexpected file opening error: Tried to open non regular file: \"d" +
                FileModeString(dirStat.st_mode).substr(1) + "\" " + dir);

  Fixture missing;
  ASSERT_TRUE(missing.Make(FastConfig(), StateOf(a)));
  std::filesystem::remove(a);
  EXPECT_THAT(missing.h->Setup().error().Text(),
              HasSubstr("Harvester setup failed. Unexpected file opening error: Failed opening " + a));

  Fixture badType;
  config cfg = FastConfig();
  cfg.Forwarder.Type = "udp";
  ASSERT_TRUE(badType.Make(cfg, StateOf(b)));
  EXPECT_THAT(badType.h->Setup().error().Text(), HasSubstr("Invalid harvester type: "));

  Fixture badEncoding;
  cfg = FastConfig();
  cfg.Encoding = "no-such";
  EXPECT_EQ(badEncoding.Make(cfg, StateOf(b)).error().Text(), "unknown encoding('no-such')");

  // A failed chain closes the file again.
  Fixture badChain;
  cfg = FastConfig();
  cfg.BufferSize = 0;
  const auto open = metrics().harvesterOpenFiles->Get();
  ASSERT_TRUE(badChain.Make(cfg, StateOf(b)));
  EXPECT_THAT(badChain.h->Setup().error().Text(),
              HasSubstr("Harvester setup failed. Unexpected encoding line reader error: "));
  EXPECT_EQ(metrics().harvesterOpenFiles->Get(), open);
}

TEST(HarvesterTest, FilteredAndUnevaluableLinesAdvanceTheOffset) {
  TempDir t;
  const std::string content = R"({"level":"E","code":7})" "\n" R"({"level":"I","code":1})" "\n" R"({"level":"x"})" "\n";
  const auto path = t.Write("a.log", content);
  Fixture f;
  config cfg = FastConfig();
  cfg.LogSettings.CloseEOF = true;
  keelson::reader::readjson::Config json;
  json.ParseType = "json";
  ASSERT_TRUE(json.Validate());
  cfg.JSON = json;
  cfg.Filter = keelson::reader::filter::Config{"$code > 5"};
  ASSERT_TRUE(f.Make(cfg, StateOf(path)));
  std::vector<std::string> errs;
  f.h->SetCallbackErr([&](const std::string& e) { errs.push_back(e); });
  ASSERT_TRUE(f.h->Setup());
  f.Start();
  f.Join();
  EXPECT_TRUE(f.result);
  const auto items = f.outlet->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Event.fields.GetValue("level")->AsString(), "E");
  EXPECT_EQ(f.Stored().Offset, static_cast<std::int64_t>(content.size()));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], HasSubstr(path));
}

TEST(HarvesterTest, LineSelectionAndContainerMeta) {
  struct Case {
    std::string outType;
    bool podName;
  };
  for (const Case& c : {Case{"", false}, Case{"KAFKA", true}}) {
    TempDir t;
    const auto path = t.Write("a.log", "keep 1\nkeep drop\nother\n");
    Fixture f;
    config cfg = FastConfig();
    cfg.LogSettings.CloseEOF = true;
    cfg.LogSettings.OutType = c.outType;
    cfg.IncludeLines.resize(1);
    ASSERT_TRUE(cfg.IncludeLines[0].Unpack("^keep"));
    cfg.ExcludeLines.resize(1);
    ASSERT_TRUE(cfg.ExcludeLines[0].Unpack("drop"));
    cfg.MetaContainer = std::vector<std::string>{"pod_name", "custom_key"};
    ASSERT_TRUE(f.Make(cfg, StateOf(path)));
    f.h->SetMeta(MapStr{{"pod_name", "p1"}, {"container_name", "c1"}, {"env", "prod"}});
    ASSERT_TRUE(f.h->Setup());
    f.Start();
    f.Join();
    const auto items = f.outlet->Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(Raw(items[0]), "keep 1");
    EXPECT_FALSE(items[1].HasEvent());
    EXPECT_FALSE(items[2].HasEvent());
    EXPECT_EQ(items[2].State().Offset, 23);
    auto tags = *items[0].Event.meta.GetValue("meta_tags");
    MapStr want{{"file_path", path}, {"env", "prod"}};
    if (c.podName) {
      want.Map().insert_or_assign("pod_name", base::Value("p1"));
      want.Map().insert_or_assign("custom_key", base::Value(""));
    }
    EXPECT_EQ(MapStr(tags.MapHandle()).String(), want.String()) << c.outType;
  }
}

TEST(HarvesterTest, ObjectStorageEventsCarryAHandleAndARange) {
  TempDir t;
  const std::string head(100, 'x');
  const auto path = t.Write("app-2024-03-05.log", head + "a\nb\nc");
  Fixture f;
  config cfg = FastConfig();
  cfg.LogSettings.OutType = "KIV";
  cfg.LineTerminator.value = keelson::reader::readfile::LineTerminator::LineFeed;
  cfg.DateFormatRegex = R"(\d{4}-\d{2}-\d{2})";
  cfg.DateFormat = "yyyy-MM-dd";
  file::State s = StateOf(path);
  s.Offset = 100;
  ASSERT_TRUE(f.Make(cfg, s));
  ASSERT_TRUE(f.h->Setup());
  f.Start();
  f.Join();
  const auto items = f.outlet->Items();
  ASSERT_EQ(items.size(), 1u);
  const auto& ev = items[0].Event;
  EXPECT_EQ(ev.meta.GetValue("offset")->AsInt(), 100);
  EXPECT_EQ(ev.meta.GetValue("length")->AsInt(), 4);
  EXPECT_EQ(ev.meta.GetValue("path")->AsString(), path);
  EXPECT_EQ(ev.fields.GetValue("out_type")->AsString(), "KIV");
  EXPECT_EQ(ev.timestamp.unix_nanos, 1709596800LL * 1000000000LL);
  const auto* handle = keelson::common::file::AsFileHandle(*ev.meta.GetValue("file"));
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->IsOpen());
  handle->Close();
  EXPECT_EQ(items[0].State().Offset, 104);
  EXPECT_EQ(f.Stored().Offset, 104);
  EXPECT_TRUE(f.Stored().Finished);
}

TEST(HarvesterTest, ObjectStorageFallsBackToItsOwnHandleForAReplacedFile) {
  TempDir t;
  const auto path = t.Write("a.log", "a\n");
  Fixture f;
  config cfg = FastConfig();
  cfg.LogSettings.OutType = "KIV";
  ASSERT_TRUE(f.Make(cfg, StateOf(path)));
  ASSERT_TRUE(f.h->Setup());
  std::filesystem::rename(path, path + ".1");
  t.Write("a.log", "other\n");
  keelson::logp::Capture logs;
  f.Start();
  f.Join();
  const auto items = f.outlet->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].State().SourceUsed);
  const auto* handle = keelson::common::file::AsFileHandle(*items[0].Event.meta.GetValue("file"));
  ASSERT_NE(handle, nullptr);
  char buf[8] = {};
  ASSERT_EQ(::pread(handle->Fd(), buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "a\n");
  handle->Close();
  EXPECT_THAT(logs.Messages(), Contains("get file handle failed, the file has been rotated, " + path));
  EXPECT_THAT(logs.Messages(), Contains("File was renamed or removed " + path + ". Closing "));
}

}  // namespace
}  // namespace marram::input::log
