#include "app/window_transport.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/api.h"
#include "common/failure.h"
#include "platform/paths.h"
#include "platform/served_page.h"

namespace quarvel::app {

// Workers are started as calls need them: a call that waits long (a page's index_wait, a page
// reloaded while its wait was pending, a long export) holds one, and the next call gets another
// instead of queueing behind it. Idle workers stay for the next calls.
struct WindowTransport::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  int workers = 0;
  int idle = 0;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu);
        ++idle;
        cv.wait(lock, [&] { return !tasks.empty(); });
        --idle;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

WindowTransport::WindowTransport(const Bridge& bridge, int max_workers)
    : bridge_(bridge), pool_(std::make_shared<Pool>()), max_workers_(max_workers) {}

platform::CallHandler WindowTransport::handler() {
  return [this](const std::string& op, const std::string& args_json, platform::Reply reply) {
    auto task = [this, op, args_json, reply = std::move(reply)] {
      try {
        const json args = parse_args(args_json);
        if (args.is_discarded()) return reply(false, "BridgeError: 引数が JSON として読めません");
        reply(true, bridge_.call(op, args).dump(-1, ' ', false, json::error_handler_t::replace));
      } catch (const std::exception& e) {
        reply(false, failure_text(e));
      }
    };
    bool more = false;
    {
      std::lock_guard lock(pool_->mu);
      pool_->tasks.push_back(std::move(task));
      // Every worker busy (or already promised a task): one more, up to the limit.
      if (pool_->idle < static_cast<int>(pool_->tasks.size()) && pool_->workers < max_workers_) {
        ++pool_->workers;
        more = true;
      }
    }
    // Workers live as long as the process; they never keep it alive.
    if (more) std::thread([pool = pool_] { pool->run(); }).detach();
    pool_->cv.notify_one();
  };
}

std::string window_namespace_script(const Bridge& bridge) { return platform::channel_api_script(bridge.names()); }

void connect_window(Api& api, platform::Window& window) {
  api.set_folder_dialog([&window]() -> json {
    const std::optional<std::string> chosen = window.pick_folder("対象にするフォルダを選んでください");
    if (!chosen) return {{"ok", false}, {"message", ""}};
    return {{"ok", true}, {"path", platform::normalize_path(*chosen)}};
  });
  api.set_image_dialog([&window] {
    return window.pick_files("添える画像を選んでください",
                             {{"Image (*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.webp)",
                               {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.webp", "*.PNG", "*.JPG",
                                "*.JPEG", "*.GIF", "*.BMP", "*.WEBP"}},
                              {"All files (*.*)", {"*"}}});
  });
  api.set_clipboard([&window](const std::string& text) { return window.set_clipboard(text); });
  if (FaqComponent* faq = import_faq()) {
    faq->set_dialogs(
        [&window](const std::string& title, const faq::FileFilters& filters) -> std::optional<std::string> {
          const std::vector<std::string> chosen = window.pick_files(title, filters, false);
          if (chosen.empty()) return std::nullopt;
          return chosen.front();
        },
        [&window](const std::string& title, const std::filesystem::path& folder, const std::string& name) {
          return window.save_file(title, folder, name);
        });
  }
}

}  // namespace quarvel::app
