// What the benchmarks that set our XML beside pugixml share: pugixml's output gathered
// into a string, and the head of a document as ours writes it.
#pragma once

#include <pugixml.hpp>

#include <string>

#include "base/SystemXML.h"

namespace quarn::bench {

struct TPugiWriter : pugi::xml_writer {
  std::string Out;
  void write(const void* data, size_t size) override { Out.append(static_cast<const char*>(data), size); }
};

// The declaration ours writes and the root element `name` with the schema namespaces;
// save such a document with pugi::format_no_declaration.
inline pugi::xml_node AppendDocumentRoot(pugi::xml_document& doc, const char* name) {
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = doc.append_child(name);
  root.append_attribute("xmlns:xsd") = cXMLSchemaNamespace;
  root.append_attribute("xmlns:xsi") = cXMLSchemaInstanceNamespace;
  return root;
}

}  // namespace quarn::bench
