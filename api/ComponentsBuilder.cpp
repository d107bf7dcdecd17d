/*
 * Walks the component revisions page by page and hands each one to UpsertComponent. Start runs
 * Execute in a thread; Stop raises a flag that Execute looks at before each page and each
 * revision, then joins. RebuildComponents and StopComponentsBuilder share the process's one
 * builder: they move it out of gvBuilder under gvBuilderLock and destroy it after the lock is
 * released, since destroying it waits for the thread.
 */
#include "api/ComponentsBuilder.h"

#include "api/QuarnXApp.h"
#include "base/BackgroundThreads.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/Components.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"

namespace quarn {

namespace {

// The most pages the rebuild reads (a cursor that never ends).
constexpr int cMaxPages = 1000000;

std::mutex gvBuilderLock;
std::unique_ptr<TComponentsBuilder> gvBuilder;

}  // namespace

TComponentsBuilder::TComponentsBuilder() : FRequest(std::make_unique<TActionRequest>(nullptr)) {
  FRequest->SetAccessControl(std::make_unique<TAccessControl_None>(true));
  FRequest->Options().AddOption(cOption_IncludeAllItemRevisions, "true");
  FRequest->Options().AddOption(cOption_IncludeAllChildObjects, "true");
  FRequest->Options().AddOption(std::string(cOption_Include) + "ItemRevisionParameter", "true");
}

// The join must come before the members go: the thread uses FRequest, and destroying a std::thread
// that is still joinable ends the process.
TComponentsBuilder::~TComponentsBuilder() { Stop(); }

void TComponentsBuilder::Start() {
  // A thread that has ended but was not joined is still joinable, so a second Start does nothing
  // until Stop.
  if (FThread.joinable()) return;
  FThread = std::thread([this] {
    TContextLine context("TComponentsBuilder");
    // An exception that left the thread's function would end the process.
    try {
      Execute();
    } catch (const std::exception& E) {
      Logger().Error(E, "TComponentsBuilder");
    }
    FFinished = true;
  });
}

void TComponentsBuilder::Stop() {
  // Nothing sets the flag back, so a stopped builder reads no page if started again.
  FStopping = true;
  // A thread cannot join itself.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

int TComponentsBuilder::Execute() {
  Logger().Info("Rebuilding components " + FormatDateTime(FormatSettings().LongTimeFormat, Now()));
  int processed = 0;
  const TSqlCondition filter = TSqlCondition::Equal("ContentTypeGUID", std::string(cComponentContentTypeGUID));
  std::string cursor;
  for (int page = 0; page < cMaxPages && !FStopping; ++page) {
    ZEN_ObjectList revisions(true);
    ZEN_GetResult read;
    GetImplementation(ZEN_ItemRevision::Descriptor(), *FRequest, cursor, filter, revisions, read,
                      cComponentsBuilderPageSize);
    if (!read.Success) {
      Logger().Error("Rebuilding components: a page of revisions could not be read. " + read.Message);
      break;
    }
    if (revisions.Count() == 0) break;
    for (ZEN_Object* object : revisions) {
      if (FStopping) break;
      // Objects of another type are passed over and not counted.
      auto* revision = dynamic_cast<ZEN_ItemRevision*>(object);
      if (!revision) continue;
      ZEN_Result result;
      bool done = false;
      try {
        done = UpsertComponent(*FRequest, revision, result);
      } catch (const std::exception& E) {
        result.Message = ExceptionMessage(E);
      }
      // An exception and a false answer both end here; the revision still counts as processed.
      if (!done) Logger().Error("Failed to update component %s. %s", {revision->HRID, result.Message});
      ++processed;
    }
    if (FStopping) {
      Logger().Info("Rebuilding components stopped - " + std::to_string(processed));
      return processed;
    }
    Logger().Info("Components processed - %d", {processed});
    // An unchanged cursor would read the same page again. With 1200 revisions the pages hold 500,
    // 500 and 200, and the third ends the loop.
    if (!read.MoreDataAvailable || read.OutputCursor.empty() || read.OutputCursor == cursor) break;
    cursor = read.OutputCursor;
  }
  Logger().Info("Rebuilding components - Done");
  return processed;
}

void RebuildComponents() {
  std::unique_ptr<TComponentsBuilder> previous;
  {
    std::lock_guard<std::mutex> lock(gvBuilderLock);
    previous = std::move(gvBuilder);
  }
  // The old thread has ended before the new one starts.
  previous.reset();
  AddBackgroundThreadsStop("the components' rebuild", &StopComponentsBuilder);
  auto builder = std::make_unique<TComponentsBuilder>();
  builder->Start();
  std::lock_guard<std::mutex> lock(gvBuilderLock);
  gvBuilder = std::move(builder);
}

void StopComponentsBuilder() {
  std::unique_ptr<TComponentsBuilder> builder;
  {
    std::lock_guard<std::mutex> lock(gvBuilderLock);
    builder = std::move(gvBuilder);
  }
  builder.reset();
}

}  // namespace quarn
