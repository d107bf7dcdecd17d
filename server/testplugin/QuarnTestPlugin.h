// The request handle that the catalog's plug-in tests pass to the test plug-in's EntryProc.
#pragma once

extern "C" {

struct QuarnTestPluginCall {
  int Entered;  // set to 1 by the plug-in once inside EntryProc
  int Release;  // set to 1 by the test to let EntryProc return (it gives up after 20 s)
  int Result;   // what EntryProc returns
};

}  // extern "C"
