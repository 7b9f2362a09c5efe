/*
 * Tests how Windows service control codes are answered and queued, how a queued shutdown ends a
 * running service, and whether the session query can read the process token. HandleServiceControl
 * is called directly, without a service control manager, and fills the queue from which Execute
 * takes its requests on another thread. Execute reports its states through a second queue, which
 * the test waits on to keep the steps in order.
 */
#include "app/service_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>

#include "app/service.h"

namespace hollenby {
namespace {

using namespace std::chrono_literals;

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and Windows' own does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(ServiceControlHandler, QueuesStopShutdownInterrogateAndParamChangeAndRefusesTheRest) {
  struct Case {
    DWORD control;
    DWORD answer;
    bool queued;
  } cases[] = {
      {SERVICE_CONTROL_STOP, NO_ERROR, true},
      {SERVICE_CONTROL_SHUTDOWN, NO_ERROR, true},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, true},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_PARAMCHANGE, NO_ERROR, true},
      {SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED, false},
  };
  for (const auto& c : cases) {
    // A new queue for each control, so that nothing left by an earlier case can be popped here.
    ServiceQueue<ChangeRequest> requests;
    EXPECT_EQ(HandleServiceControl(c.control, &requests), c.answer) << c.control;
    auto queued = requests.TryPop();
    ASSERT_EQ(queued.has_value(), c.queued) << c.control;
    if (queued) {
      EXPECT_EQ(queued->Cmd, c.control);
    }
  }
}

TEST(ServiceControlHandler, ControlsOutsideExecuteAreAnsweredAndDropped) {
  // NO_ERROR is a signed literal; the cast gives both sides of the comparison an unsigned type.
  EXPECT_EQ(HandleServiceControl(SERVICE_CONTROL_STOP, nullptr),
            static_cast<std::uint32_t>(NO_ERROR));
  EXPECT_EQ(HandleServiceControl(SERVICE_CONTROL_PAUSE, nullptr),
            static_cast<std::uint32_t>(ERROR_CALL_NOT_IMPLEMENTED));
}

// Wine never sends SERVICE_CONTROL_SHUTDOWN: this is its one way to Execute.
TEST(ServiceControlHandler, ShutdownStopsTheService) {
  std::atomic<int> live{0};
  struct Broker final : BrokerTask {
    explicit Broker(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Broker() override { --n_; }
    void Reload() override {}
    std::atomic<int>& n_;
  };
  mqttService service([&]() -> StartedBroker { return {std::make_unique<Broker>(live), 0}; });
  ServiceQueue<ChangeRequest> requests;
  ServiceQueue<ServiceStatus> changes;
  // Declared last, the future is destroyed first, and its destructor waits for the thread, so
  // Execute does not outlive the service and queues it refers to.
  auto done = std::async(std::launch::async,
                         [&] { return service.Execute({"Hollenby"}, requests, changes); });
  ASSERT_EQ(changes.PopFor(2000ms), (ServiceStatus{kStartPending, 0}));
  ASSERT_EQ(changes.PopFor(2000ms),
            (ServiceStatus{kRunning, kAcceptStop | kAcceptShutdown | kAcceptParamChange}));

  // The next status popped after kRunning must be kStopPending, so this request may not add a
  // status of its own.
  HandleServiceControl(SERVICE_CONTROL_INTERROGATE, &requests);
  HandleServiceControl(SERVICE_CONTROL_SHUTDOWN, &requests);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(done.get().exitCode, 0u);
  EXPECT_EQ(changes.PopFor(2000ms), (ServiceStatus{kStopPending, 0}));
  // The service object is still in scope, so the count cannot have been brought to zero by its
  // destructor: the broker was gone by the time Execute returned.
  EXPECT_EQ(live, 0);
}

TEST(InteractiveSession, ReadsTheProcessTokenGroups) {
  auto interactive = IsInteractiveSession();
  ASSERT_TRUE(interactive.ok()) << interactive.failure().message;
  // Wine gives every token the interactive group; on Windows the answer
  // depends on how the test was started.
  if (UnderWine()) {
    EXPECT_TRUE(*interactive);
  }
}

}  // namespace
}  // namespace hollenby
