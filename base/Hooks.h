// The one way a lower layer calls code of a higher layer (or of the host that runs it): a
// hook, THook<Signature>, declared in the lower layer's header beside a comment that says
// its contract:
//   - who fills it, and when. A hook is filled one way, by assignment, in one of the two
//     phases of the start that hosts/ProductStart.cpp runs before any request thread runs:
//     the filling library's registration function (RegisterServerHandlers, ...,
//     RegisterDocumentControls; the host adapter's registration), which fills every hook
//     whose function is known from the code alone; or, for a hook that the settings
//     decide, the application's start (the outside-services library's StartQuarnServices,
//     run by the application object's start), whose stop empties it again;
//   - what a call does while nothing filled it.
// Code of one layer calls code of the same layer plainly, never through a hook. After the
// start a hook is only read, and read without a lock. Tests fill and empty hooks between
// their cases; that is safe too, even while a thread still calls the hook.
//
//   // Whether the client hands each exchange to the SOAP monitor. Filled by the server
//   // library's registration; empty: false.
//   inline THook<bool()> SoapMonitorHook;
//   ...
//   SoapMonitorHook = &SoapMonitorOn;          // the filling library's registration
//   if (SoapMonitorHook()) ...                  // the lower layer
//
// A call of an empty hook does nothing and answers the value-initialised result (false,
// 0, "", nullptr); where the contract gives another answer, the caller tests the hook
// (`if (hook)`) first. A hook whose result has no such value raises std::bad_function_call
// when called empty.
//
// What a hook was filled with is kept until the process ends: replacing or emptying a hook
// never destroys a function that another thread may be running. Hooks are filled a few
// times per process (and per test case), so what is kept stays small.
#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn {

template <class Signature>
class THook;

template <class R, class... Args>
class THook<R(Args...)> {
 public:
  using TFunction = std::function<R(Args...)>;

  constexpr THook() noexcept = default;
  constexpr THook(std::nullptr_t) noexcept {}
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, THook> && !std::same_as<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_constructible_v<TFunction, F>)
  THook(F&& AFunction) {
    Set(TFunction(std::forward<F>(AFunction)));
  }
  // A copy calls what the original calls now.
  THook(const THook& AOther) noexcept : FTarget(AOther.FTarget.load(std::memory_order_acquire)) {}
  THook& operator=(const THook& AOther) noexcept {
    FTarget.store(AOther.FTarget.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }
  THook& operator=(std::nullptr_t) noexcept {
    FTarget.store(nullptr, std::memory_order_release);
    return *this;
  }
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, THook> && !std::same_as<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_constructible_v<TFunction, F>)
  THook& operator=(F&& AFunction) {
    Set(TFunction(std::forward<F>(AFunction)));
    return *this;
  }

  // Fills the hook (an empty function empties it).
  void Set(TFunction AFunction) {
    FTarget.store(AFunction ? Keep(std::move(AFunction)) : nullptr, std::memory_order_release);
  }

  explicit operator bool() const noexcept { return FTarget.load(std::memory_order_acquire) != nullptr; }

  // Names what the hook calls now: the same until the hook is filled or emptied again (what
  // a hook was filled with is never freed, so a name is never reused).
  const void* Identity() const noexcept { return FTarget.load(std::memory_order_acquire); }

  // The function of type T the hook calls, or nullptr (when empty or filled otherwise).
  template <class T>
  const T* Target() const noexcept {
    const TFunction* target = FTarget.load(std::memory_order_acquire);
    return target ? target->template target<T>() : nullptr;
  }

  R operator()(Args... AArgs) const {
    const TFunction* target = FTarget.load(std::memory_order_acquire);
    if (target) return (*target)(std::forward<Args>(AArgs)...);
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_default_constructible_v<R>) {
      return R();
    } else {
      throw std::bad_function_call();
    }
  }

 private:
  static const TFunction* Keep(TFunction&& AFunction) {
    struct TKept {
      std::mutex Lock;
      std::vector<std::unique_ptr<const TFunction>> Functions;
    };
    static TKept* const kept = new TKept;  // never destroyed: threads may still call a hook at exit
    auto function = std::make_unique<const TFunction>(std::move(AFunction));
    const TFunction* result = function.get();
    std::lock_guard lock(kept->Lock);
    kept->Functions.push_back(std::move(function));
    return result;
  }

  std::atomic<const TFunction*> FTarget{nullptr};
};

}  // namespace quarn
