// The resource packer: makes the resource package Quarn.Pxr from our sources.
//
//   ResourcePacker <manifest> <package>
//
// The manifest (an ini file) and the files it names are described in resources/README.md.
// The package is written beside its target and moved into place at the end, so a server
// that has the old package open never sees a half-written one. Exit code 0 on success, 1
// when the sources cannot be packed (the reason goes to standard error), 2 for a wrong
// command line.
#include <cstdio>
#include <exception>

#include "base/SystemExceptions.h"
#include "server/ResourcePackage.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <manifest> <package>\n", argc > 0 ? argv[0] : "ResourcePacker");
    return 2;
  }
  try {
    quarn::PackResources(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ResourcePacker: %s\n", quarn::ExceptionMessage(e).c_str());
    return 1;
  }
  return 0;
}
