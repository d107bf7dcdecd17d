// What the end-to-end tests read of the JSON web methods' answers (the answer's object, its
// MethodResult, Records and the first edit result), and the shell commands they run beside
// the server (a foreign client, curl, openssl).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/pvx_json.h"
#include "tests/support/LaunchedServer.h"

namespace quarn::test_support {

// The JSON answer of a call that must have been answered (an empty object otherwise, with
// the failure recorded).
inline std::unique_ptr<TJSONObject> Answer(const THttpAnswer& AAnswer) {
  EXPECT_EQ(AAnswer.Status, 200) << AAnswer.Head << "\n" << AAnswer.Body;
  std::unique_ptr<TJSONObject> json = JSON::Parse(AAnswer.Body);
  if (!json) ADD_FAILURE() << "not a JSON object: " << AAnswer.Body;
  return json ? std::move(json) : std::make_unique<TJSONObject>();
}

// The answer's "MethodResult" (empty when it has none).
inline const TJSONObject& MethodResult(const TJSONObject& AAnswer) {
  static const TJSONObject none;
  const TJSONValue* v = AAnswer.Field("MethodResult");
  return v && v->Kind() == TJSONKind::jsObject ? v->AsObject() : none;
}

inline bool Succeeded(const TJSONObject& AAnswer) {
  return JSONObjectToBoolean(MethodResult(AAnswer), "Success") == 1;
}

// The GUID of the first edit result ("" when there is none).
inline std::string FirstGUID(const TJSONObject& AAnswer) {
  const TJSONValue* results = MethodResult(AAnswer).Field("Results");
  if (!results || results->Kind() != TJSONKind::jsList || results->AsList().Count() == 0) return {};
  return JSONObjectToString(results->AsList().Child(0)->AsObject(), "GUID");
}

// The message of the first edit result, or the call's own when there is none.
inline std::string FirstMessage(const TJSONObject& AAnswer) {
  const TJSONValue* results = MethodResult(AAnswer).Field("Results");
  if (!results || results->Kind() != TJSONKind::jsList || results->AsList().Count() == 0)
    return JSONObjectToString(MethodResult(AAnswer), "Message");
  return JSONObjectToString(results->AsList().Child(0)->AsObject(), "Message");
}

// Whether the first edit result succeeded, or the call when it has no edit results.
inline bool FirstSucceeded(const TJSONObject& AAnswer) {
  const TJSONValue* results = MethodResult(AAnswer).Field("Results");
  if (!results || results->Kind() != TJSONKind::jsList || results->AsList().Count() == 0) return Succeeded(AAnswer);
  return JSONObjectToBoolean(results->AsList().Child(0)->AsObject(), "Success") == 1;
}

// The answer's "Records" (empty when it has none).
inline const TJSONList& Records(const TJSONObject& AAnswer) {
  static const TJSONList none;
  const TJSONValue* v = AAnswer.Field("Records");
  return v && v->Kind() == TJSONKind::jsList ? v->AsList() : none;
}

inline std::string Field(const TJSONList& ARecords, int AIndex, const char* AName) {
  return JSONObjectToString(ARecords.Child(AIndex)->AsObject(), AName);
}

// Runs a shell command, its output and error output into AOutput; answers its exit status
// (-1 when it did not end normally).
inline int RunCommand(const std::string& ACommand, std::string& AOutput) {
  FILE* pipe = ::popen((ACommand + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) AOutput.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A web method's JSON body: the session handle ASession first, then the members ARest.
inline std::string Sessioned(const std::string& ASession, const std::string& ARest) {
  return "{\"SessionHandle\":\"" + ASession + "\"," + ARest + "}";
}

// AText as a JSON string, as it stands (for GUIDs, names and paths without quotes).
inline std::string Quoted(const std::string& AText) { return "\"" + AText + "\""; }

// A word of the shell, quoted.
inline std::string ShellQuoted(const std::string& AText) {
  std::string quoted = "'";
  for (char c : AText) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace quarn::test_support
