#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/commands.hpp"
#include "shell/page_calls.hpp"
#include "support/temp_folder.hpp"
#include "tools/asset_pack.hpp"

namespace {

struct EntryPageTable {
  std::string stream = *brotli_compress("<!doctype html>");
  StoredAsset entries[1] = {
      {"/index.html", {reinterpret_cast<const unsigned char*>(stream.data()), stream.size()}}};
  AssetTable table{entries};
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(AppContext, DescribesTheProductAndItsOneWindow) {
  EntryPageTable page;
  const std::vector<unsigned char> icon(window_icon_bytes, 0x7F);
  Deployment deployment;
  deployment.server_url = "https://127.0.0.1:18443";
  auto context = build_app_context(page.table, icon, deployment);
  ASSERT_TRUE(context.has_value()) << context.error();

  EXPECT_EQ(context->product.name, "Vortelund Launcher");
  EXPECT_EQ(context->product.version, "1.0.0");
  EXPECT_EQ(context->product.identifier, "com.vortelund.launcher");
  EXPECT_EQ(context->product.authors, "Vortelund");
  EXPECT_EQ(context->product.description, "Launcher portable pour serveur privé WoW 3.3.5 - Vortelund");

  const WindowDefinition& w = context->window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.entry, "/index.html");
  EXPECT_EQ(w.title, "Vortelund Launcher");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 650);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorated);
  EXPECT_TRUE(w.transparent);

  EXPECT_EQ(context->icon.rgba.size(), 262144u);
  EXPECT_NE(context->content_security_policy.find("frame-src 'none'"), std::string::npos);
  ASSERT_TRUE(context->components);
  EXPECT_EQ(context->components->current_version, "1.0.0");
  EXPECT_EQ(context->components->deployment.server_url, "https://127.0.0.1:18443");
}

TEST(AppContext, RefusesAnIconOfAnotherSizeOrAPageWithoutEntry) {
  EntryPageTable page;
  const std::vector<unsigned char> small(128 * 128 * 4);
  EXPECT_FALSE(build_app_context(page.table, small, {}).has_value());
  const AssetTable empty(std::span<const StoredAsset>{});
  const std::vector<unsigned char> icon(window_icon_bytes);
  EXPECT_FALSE(build_app_context(empty, icon, {}).has_value());
}

TEST(AppContext, WindowStartsWithThePageBackground) {
  // The colour the window shows before the page paints must be the page's own, or each start
  // flashes another colour.
  const std::string css =
      read_text(std::filesystem::path(TESTS_SOURCE_DIR) / "../ui/src/style.css");
  char expected[16];
  std::snprintf(expected, sizeof expected, "#%06x;",
                static_cast<unsigned>(WindowDefinition{}.background));
  EXPECT_NE(css.find(std::string("html {\n  background: ") + expected), std::string::npos)
      << expected;
}

TEST(AppContext, WindowsResourcesCarryTheSameVersion) {
  const std::string rc = read_text(std::filesystem::path(TESTS_SOURCE_DIR) / "../resources/launcher.rc");
  ASSERT_FALSE(rc.empty());
  EXPECT_NE(rc.find("#define LAUNCHER_VERSION_TEXT \"" + product_info().version + "\""), std::string::npos);
  EXPECT_NE(rc.find("#define LAUNCHER_VERSION_BINARY 1, 0, 0, 0"), std::string::npos);
  EXPECT_NE(rc.find("32512 ICON"), std::string::npos);
}

namespace {

class RecordingWindow : public WindowHost {
 public:
  Outcome<void> minimize() override { return {}; }
  Outcome<void> close() override { return {}; }
  void restart() override {}
  void exit(int) override {}
};

Answer route(const PageCalls& calls, std::string_view name) {
  RecordingWindow window;
  std::optional<Answer> answer;
  calls.handle(name, nlohmann::json::object(), [&](Answer a) { answer = std::move(a); }, nullptr, window);
  EXPECT_TRUE(answer.has_value()) << name;
  return answer.value_or(Answer{});
}

}  // namespace

TEST(PageCalls, RoutesBuiltinsCommandsAndUnknownNames) {
  TempFolder folder;
  folder.write("WTF/Config.wtf", "");
  auto commands = std::make_shared<CommandContext>();
  commands->launcher_folder = [p = folder.path()]() -> Outcome<std::filesystem::path> { return p; };
  const PageCalls calls(Dispatcher(launcher_commands(commands), std::make_shared<TaskRunner>()),
                        std::make_shared<BuiltinContext>());

  const Answer status = route(calls, "check_client");
  EXPECT_TRUE(status.success);
  EXPECT_EQ(nlohmann::json::parse(status.json)["installed"], true);

  const Answer refused = route(calls, "plugin:window|start_dragging");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.json, json_string("Command plugin:window|start_dragging not allowed by ACL"));

  for (const char* name : {"check_Client", "plugin", "window|minimize", ""}) {
    const Answer missing = route(calls, name);
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.json, json_string(std::string("Command ") + name + " not found"));
  }
}
