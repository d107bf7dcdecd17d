// Paths and keys from outside: one resolver that reads an untrusted relative name (an archive
// entry, an uploaded file name, a repository path, a URL's resource name, an image key) as
// steps under a top and refuses anything that would leave it, and the on-disk check that a
// file found that way still lies inside its folder once links are resolved.
//
// Every rule the system has for such names is a named variant below over the one function
// ResolveRelativePath; the variants differ only in what a ".." step, a "\", an empty step and
// a control byte do. Never write a private copy: add a variant here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn {

// What a step equal to ".." does. A step that merely holds dots ("a..b", "..x") is a name.
enum class TParentStep {
  Refuse,  // the name is refused
  Fold,    // takes back the step before it; a name that climbs above its top is refused
  Clamp,   // takes back the step before it; at the top it is dropped (how a URL path is read)
  Drop,    // dropped without effect
};

// What a "\" is.
enum class TBackslash {
  Separator,  // a separator, like "/"
  Refuse,     // the name is refused
  Plain,      // a character of a name
};

// What a byte below 0x20 or 0x7F is.
enum class TControlBytes {
  Allowed,     // any, NUL included (a name that is only read, never opened)
  NulRefused,  // NUL refuses the name (it would cut the name short at the system call)
  Refused,     // every control byte refuses the name
};

struct TPathRules {
  TParentStep ParentStep = TParentStep::Refuse;
  TBackslash Backslash = TBackslash::Separator;
  TControlBytes ControlBytes = TControlBytes::NulRefused;
  // Empty and "." steps are dropped; when false they refuse the name.
  bool DropEmptySteps = true;
  // Where empty steps refuse the name: one trailing separator is still taken (a folder's name).
  bool TrailingSeparator = false;
  // A leading separator is taken as the top; when false an absolute name is refused.
  bool LeadingSeparator = false;
  // A first step of a drive letter and ":" ("C:", "c:x") refuses the name.
  bool RefuseDrive = true;
  // The name must be one step: a separator refuses it.
  bool SingleStep = false;
  // The top itself ("", ".", "a/..") is an answer; otherwise it is refused.
  bool AllowTop = false;
  // The longest name read, in bytes; 0: no bound.
  size_t MaxLength = 4096;
  // The longest step, in bytes; 0: no bound.
  size_t MaxStepLength = 0;
};

// The longest name of a file or folder that a volume takes, in bytes: a step of a name that
// becomes a file is bound by it (a longer one fails where the file is made).
inline constexpr size_t cMaxFileNameBytes = 255;

enum class TPathFault {
  None,
  Empty,        // nothing names a step (or only the top, where that is refused)
  TooLong,      // longer than the rules' bound
  StepTooLong,  // a step longer than the rules' bound on a step
  ControlByte,  // a control byte (or NUL) the rules refuse
  Absolute,     // begins with a separator, or a drive
  Backslash,    // a "\" the rules refuse
  EmptyStep,    // an empty or "." step the rules refuse
  ParentStep,   // a ".." step the rules refuse
  ClimbsOut,    // ".." steps that climb above the top
  Separator,    // a separator in a name of one step
};

// Reads `AName` as steps under a top by `ARules` and sets `APath` to its normalised form:
// the steps joined by "/", no leading or trailing "/", no empty, "." or ".." step. On a fault
// `APath` is cleared. No decoding: a caller that decodes escapes ("%2e%2e") decodes first.
TPathFault ResolveRelativePath(std::string_view AName, const TPathRules& ARules, std::string& APath);

// ---------------------------------------------------------------------------------------
// Named variants.

// The relative path an outside name (an archive entry, a linked file name) stands for:
// "\" also separates, empty and "." steps are dropped. False when the name is empty,
// absolute ("/x", "\x", a drive "C:"), holds NUL or any ".." step, or a step of more than
// cMaxFileNameBytes.
bool SafeRelativePath(std::string_view AName, std::string& APath);
// The same, with the fault.
TPathFault RelativePathFault(std::string_view AName, std::string& APath);

// The relative path under which an uploaded file is kept, from the name the client sent:
// "\" also separates; empty, "." and ".." steps and a leading separator are dropped, so what
// the client names stays under the folder ("..\..\x.txt" is "x.txt"). False when nothing is
// left, the name holds a control byte, its first step is a drive ("C:\x.txt") or a step
// holds more than cMaxFileNameBytes.
bool UploadedFilePath(std::string_view AName, std::string& APath);

// A URL path read as a browser reads it: "\" taken as "/", empty and "." steps dropped,
// ".." taking back the step before it and dropped at the top. Never fails; the result has no
// leading or trailing "/" and may be empty.
std::string FoldURLPath(std::string_view AName);

// A stored key that is one name: not empty, not "." or "..", no "/" or "\", no control
// byte, at most cMaxFileNameBytes (StepTooLong). Dots inside a name are no parent
// reference: "a..b" is a name.
TPathFault SingleNameFault(std::string_view AName);

// The name under which an uploaded file is kept when only its last step counts: the part
// after the last "/" or "\" of the name the client sent, without surrounding blanks. "" when
// that is empty, "." or "..", starts with "." (hidden), is longer than 255 bytes or holds a
// control byte.
std::string SafeUploadFileName(std::string_view AName);

// The name a file blob keeps of the file it was loaded from: the part after the last "/" or
// "\" of `AName`. False when that is empty, "." or "..", or holds NUL.
bool LinkedFileBaseName(std::string_view AName, std::string& AFileName);

// ---------------------------------------------------------------------------------------
// On disk.

// True when `APath` names something whose real path (links resolved) lies strictly inside
// the real path of `AFolder`. False when either cannot be resolved.
bool LiesInsideFolder(const std::string& AFolder, const std::string& APath);

// True when `APath`'s real path (links resolved) is that of `AFolder` or lies inside it: a
// folder that holds a file or folder of the server holds it also in a sub-folder. False when
// either cannot be resolved.
bool IsOrHoldsPath(const std::string& AFolder, const std::string& APath);

// The regular file a request name stands for in `AFolder`: its full path with links
// resolved, or "" when the name is empty, holds an empty, "." or ".." step, a "\" or a
// control byte, names no regular file, or leads out of the folder (also through a link).
std::string ResolveFileInFolder(const std::string& AFolder, std::string_view AName);

}  // namespace quarn
