// The API's start: the request layer's configuration, registries and connection manager,
// and the first-time initialisation of a new store (its server record and the preconfigured
// objects of "PreconfiguredObjects.xml", all in one transaction).
//
// General/Initialized of the settings file is the persistent state: it turns "1" only once
// the store holds its server record, so a start whose initialisation was rolled back tries
// again the next time.
#pragma once

#include <string>

#include "data/API_Objects.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"

namespace quarn {

class THttpRequest;

inline constexpr std::string_view cDefaultQuarnName = "Untitled Zentak Quarn";
inline constexpr std::string_view cDefaultQuarnDescription = "Zentak Quarn";
inline constexpr std::string_view cInitialObjectsScriptMissing = "Initial objects script missing.";

// Sets up the request layer, in this order: the global configuration's names and a
// TQuarnConnectionManager as the global manager; then, unless the settings say the store is
// initialised, AutoInitializeQuarn; then the connection test, which only logs; last the
// store's schema made whole (SetUpStoreSchema). What can wait for the first request (the
// engine's index figures counted, what ended releases and stopped processes left removed) is
// handed to the application's work after the start (TXApp::RunAfterStart). The object
// adapters, the request handlers and their commands were registered by the libraries'
// registrations at the product's start (domain/DomainRegistration.h), the additional
// commands by the api library's (api/WebMethodsRegistration.h).
void InitializeSoapServer(TConfigSourceType AConfigSourceType, const std::string& AConfigFileName,
                          const std::string& ACloudSection, const std::string& ACloudServiceName,
                          const std::string& AFileStorageSection);

// "ZEN_ItemRevisionRelease" and "ZEN_Image", without parameters; the api library's
// registration (RegisterWebMethods) calls it.
void RegisterAdditionalCommands();

// True when the request points into the application's private folder, in whatever spelling.
bool RequestForbidden(const THttpRequest& ARequest);

// Connects the providers of a new store, adds the server record and the preconfigured
// objects; logs the outcome. True when the store was initialised.
bool AutoInitializeQuarn();

// The server record and the preconfigured objects in one transaction of the request's
// connection, rolled back unless everything was added.
bool AddInitialRecords(TActionRequest& ARequest, ZEN_Quarn& AQuarn, ZEN_EditResult& AResult);
bool AddQuarnRecord(ZEN_Quarn& AQuarn, TActionRequest& ARequest, ZEN_EditResult& AMethodResult);
// The lifecycle definitions, revision naming schemes, languages, content types and folder
// types of the preconfigured-objects file, in that order.
bool AddPreconfiguredObjects(TActionRequest& ARequest, ZEN_EditResult& AResult);

// <resource folder>/Private/Init/PreconfiguredObjects.xml
std::string PreconfiguredObjectsFileName();

}  // namespace quarn
