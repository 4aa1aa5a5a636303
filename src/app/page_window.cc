#include "app/page_window.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "app/api.h"
#include "app/http_transport.h"
#include "app/startup.h"
#include "index/indexer.h"
#include "app/help_api.h"
#include "platform/browser.h"
#include "platform/dialogs.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/window.h"
#include "settings/log.h"

namespace quarvel::app {
namespace {

// Opens the page in a browser and logs how; the address carries the token and stays out of the log.
platform::BrowserOpened open_page(const platform::BrowserWindowSpec& spec) {
  const platform::BrowserOpened opened = platform::open_browser_window(spec);
  if (opened.error.empty()) {
    settings::log(std::string("[start] ページを") + (opened.app_window ? " Edge のアプリの窓" : "既定のブラウザ") + "で開きました");
  } else {
    settings::log("[start] ページをブラウザで開けません: " + opened.error);
  }
  return opened;
}

// The page's dialogs are the system's own, shown by the program in front of the page's window.
void connect_system_dialogs(Api& api, const std::string& owner) {
  api.set_folder_dialog([owner]() -> json {
    const std::optional<std::string> chosen = platform::system_pick_folder("対象にするフォルダを選んでください", "", owner);
    if (!chosen) return {{"ok", false}, {"message", ""}};
    return {{"ok", true}, {"path", platform::normalize_path(*chosen)}};
  });
  api.set_image_dialog([owner] {
    return platform::system_pick_files("添える画像を選んでください",
                                       {{"Image (*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.webp)",
                                         {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.webp"}},
                                        {"All files (*.*)", {"*"}}},
                                       true, owner);
  });
  if (FaqComponent* faq = import_faq()) {
    faq->set_dialogs(
        [owner](const std::string& title, const faq::FileFilters& filters) -> std::optional<std::string> {
          const std::vector<std::string> chosen = platform::system_pick_files(title, filters, false, owner);
          if (chosen.empty()) return std::nullopt;
          return chosen.front();
        },
        [owner](const std::string& title, const std::filesystem::path& folder, const std::string& name) {
          return platform::system_save_file(title, folder, name, owner);
        });
  }
}

}  // namespace

std::string gone_reason(PagePresence::State state) {
  switch (state) {
    case PagePresence::State::NeverCame: return "ページが開かれませんでした";
    case PagePresence::State::Closed: return "ページが閉じられました";
    case PagePresence::State::Lost: return "ページからの連絡が途絶えました";
    default: return "";
  }
}

int run_page_window(Bridge& bridge, Api& api) {
  // What a later start's request needs: filled in once the page has its address. Never destroyed:
  // the lock's thread may ask for it until the process ends.
  struct Shared {
    std::mutex mu;
    std::optional<platform::BrowserWindowSpec> spec;
    PagePresence presence{PagePresence::now()};
  };
  auto* shared = new Shared;
  // The window's title as the browser shows it: a page's title has its runs of blanks made one, so
  // the program's title ("Kelmora", two blanks, the build) is given in that form, which is also
  // the form the window is found by.
  const std::string title = std::string(APP_NAME) + " " + std::string(APP_BUILD);
  auto* lock = new platform::InstanceLock(instance_name(platform::program_folder()), [shared, title] {
    if (platform::raise_window_titled(title)) {
      settings::log("[start] もう一度起動されたので、この窓を前に出しました");
      return true;
    }
    std::lock_guard guard(shared->mu);
    if (!shared->spec) return true;  // still starting: the page is about to be opened
    shared->presence.reopened(PagePresence::now());
    settings::log("[start] もう一度起動されたので、ページを開き直します");
    return open_page(*shared->spec).error.empty();
  });
  if (lock->outcome() == platform::InstanceLock::Outcome::Raised) return 0;

  const Prepared prepared = prepare_start();
  const settings::Settings& cfg = prepared.cfg;
  const std::filesystem::path& page = prepared.page;
  connect_system_dialogs(api, title);

  // Never destroyed, like the window: calls may still be running on its threads at the end.
  auto* transport = new HttpTransport(bridge, page);
  transport->tie_to_page(&shared->presence, title);
  transport->bind(0);
  std::thread([transport] { transport->run(); }).detach();

  const Placement place = window_place(cfg, platform::work_area());
  platform::BrowserWindowSpec spec{transport->address(), place.width, place.height, place.x, place.y,
                                   platform::program_folder() / "WebView2"};
  settings::log(start_line(page) + " browser");
  platform::BrowserOpened opened;
  {
    std::lock_guard guard(shared->mu);
    shared->spec = spec;
    shared->presence.reopened(PagePresence::now());
    opened = open_page(spec);
  }
  if (!opened.error.empty()) {
    // The user can still open the address by hand; it carries the token, so it goes to the
    // screen only.
    std::cout << "ブラウザで開いてください: " << spec.url << std::endl;
    shared->presence.wait_for_user(true, PagePresence::now());
    std::thread([shared, error = opened.error, url = spec.url] {
      platform::message_box(std::string(APP_NAME),
                            "ページをブラウザで開けませんでした。\n" + error + "\n\nブラウザで次のアドレスを開いてください:\n" + url);
      shared->presence.wait_for_user(false, PagePresence::now());
    }).detach();
  }

  std::thread([shared] {
    auto_update_loop([shared](double seconds) {
      const double until = PagePresence::now() + seconds;
      while (shared->presence.state(PagePresence::now()) == PagePresence::State::Waiting && PagePresence::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return shared->presence.state(PagePresence::now()) == PagePresence::State::Shown;
    });
  }).detach();

  for (bool told = false;; std::this_thread::sleep_for(std::chrono::milliseconds(250))) {
    const PagePresence::State state = shared->presence.state(PagePresence::now());
    if (state == PagePresence::State::Shown && !told) {
      settings::log("[start] ページが開かれました（公開メソッド " + std::to_string(bridge.names().size()) + "）");
      told = true;
    }
    if (const std::string reason = gone_reason(state); !reason.empty()) {
      settings::log("[start] " + reason + "。終わります");
      break;
    }
  }
  transport->stop();
  index::INDEXER.cancel();
  return 0;
}

}  // namespace quarvel::app
