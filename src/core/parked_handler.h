// A coroutine's completion handler set aside until another thread lets it go
// on; it then resumes on its own executor, never on the releasing thread.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <memory>
#include <utility>

namespace hollenby {

class ParkedHandler {
 public:
  virtual ~ParkedHandler() = default;
  virtual void Resume() = 0;

  template <class Handler>
  static std::unique_ptr<ParkedHandler> Park(Handler handler);
};

namespace parkdetail {
template <class Handler>
struct Parked final : ParkedHandler {
  explicit Parked(Handler h) : handler(std::move(h)) {}
  void Resume() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, std::move(handler));
  }
  Handler handler;
};
}  // namespace parkdetail

template <class Handler>
std::unique_ptr<ParkedHandler> ParkedHandler::Park(Handler handler) {
  return std::make_unique<parkdetail::Parked<Handler>>(std::move(handler));
}

}  // namespace hollenby
