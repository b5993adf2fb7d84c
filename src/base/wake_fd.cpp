#include "base/wake_fd.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

namespace corvalune::base {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeFd::WakeFd(std::stop_token stop) : WakeFd() { follow(std::move(stop)); }

std::unique_ptr<WakeFd> WakeFd::make(std::stop_token stop) noexcept {
  // The descriptor is asked for first: a process out of descriptors gets its answer without an exception
  // made and thrown for it, which is what this form is for.
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd.get() < 0) return nullptr;
  try {
    auto wake = std::unique_ptr<WakeFd>(new WakeFd(std::move(fd)));
    wake->follow(std::move(stop));
    return wake;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void WakeFd::follow(std::stop_token stop) {
  on_stop_.reset();
  on_stop_.emplace(std::move(stop), OnStop{this});
}

void WakeFd::wake() const {
  const std::uint64_t one = 1;
  // Only a full counter refuses the write, and that descriptor is readable already.
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeFd::drain() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace corvalune::base
