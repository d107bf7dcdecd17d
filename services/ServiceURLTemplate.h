// Where an outside service is: a URL template, built in until start-up sets the configured
// one, resolved by TXApp::ResolveURL each time a proxy is made. A built-in template names
// its host under the catalog's website domain ("$domain"), so it names a service only when
// the catalog has one.
#pragma once

#include <mutex>
#include <string>

namespace quarn {

// Thread-safe; written at start-up, read whenever a proxy is made.
class TServiceURLTemplate {
 public:
  explicit TServiceURLTemplate(std::string ABuiltIn) : FBuiltIn(ABuiltIn), FText(std::move(ABuiltIn)) {}
  TServiceURLTemplate(const TServiceURLTemplate&) = delete;
  TServiceURLTemplate& operator=(const TServiceURLTemplate&) = delete;

  // Replaces the template, unless `AURL` is empty (then the previous one stays).
  void Set(const std::string& AURL);
  // The built-in template back, or none at all.
  void Reset() { Store(FBuiltIn); }
  void Clear() { Store({}); }
  const std::string& BuiltIn() const { return FBuiltIn; }
  std::string Text() const;
  // The endpoint at this moment: the template resolved; empty when there is none, or when it
  // is the built-in one and the catalog has no website domain.
  std::string Resolved() const;

 private:
  void Store(std::string AText);

  const std::string FBuiltIn;
  mutable std::mutex FLock;
  std::string FText;  // guarded by FLock
};

}  // namespace quarn
