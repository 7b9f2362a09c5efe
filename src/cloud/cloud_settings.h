// The cloud settings in force: replaced as a whole by a reload, while each
// upload keeps the ones it started with.
#pragma once

#include <memory>
#include <mutex>

#include "config/config.h"

namespace hollenby {

class CloudSettings {
 public:
  explicit CloudSettings(ConnectConfig connect)
      : current_(std::make_shared<const ConnectConfig>(std::move(connect))) {}
  CloudSettings(const CloudSettings&) = delete;
  CloudSettings& operator=(const CloudSettings&) = delete;

  std::shared_ptr<const ConnectConfig> Current() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  void Replace(ConnectConfig connect) {
    auto next = std::make_shared<const ConnectConfig>(std::move(connect));
    std::lock_guard lock(mu_);
    current_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const ConnectConfig> current_;
};

}  // namespace hollenby
