// Objects through the two wire forms of the object model (the XML element form and JSON)
// and back, and the layout of expected XML element texts: four blanks per level, CR LF line
// ends, "<Name />" for an element without text or children.
#pragma once

#include <memory>
#include <string>

#include "base/SystemExt.h"
#include "base/SystemSerialiser.h"
#include "base/SystemXML.h"
#include "base/pvx_json.h"

namespace quarn::test_support {

inline std::string ToXML(TSerializable& AObject, const std::string& ARoot) {
  TXMLDocument doc(ARoot);
  AObject.Serialize(doc);
  return doc.Value();
}

inline std::string ToJSON(TSerializable& AObject) { return JSON::Stringify(*CreateJSONObject(&AObject)); }

inline void FromXML(TSerializable& AObject, const std::string& AText) {
  TXMLDocument doc;
  doc.SetValue(AText);
  AObject.DeSerialize(doc);
}

// Raises EConvertError when the text is no JSON object.
inline void FromJSON(TSerializable& AObject, const std::string& AText) {
  std::unique_ptr<TJSONObject> json = JSON::Parse(AText);
  if (!json) throw EConvertError("test text is no JSON object");
  AObject.DeSerializeJSON(*json);
}

// The lines of an expected XML document, element by element. A test that adds rules of its
// own derives `TSelf` from TXmlLayout<TSelf>, so that its calls chain with these.
template <class TSelf>
struct TXmlLayout {
  std::string Text;
  int Level = 0;

  std::string Indent() const { return std::string(static_cast<size_t>(Level) * 4, ' '); }
  // The declaration and the root with the two namespace attributes; they pass 80
  // characters together, so the second goes on a line of its own.
  TSelf& Document(const std::string& ARoot) {
    Text += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    Text += "<" + ARoot + " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n";
    Text += "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\r\n";
    ++Level;
    return Self();
  }
  // An element with `AText` as it is written (already escaped).
  TSelf& Leaf(const std::string& AName, const std::string& AText) {
    if (AText.empty())
      Text += Indent() + "<" + AName + " />\r\n";
    else
      Text += Indent() + "<" + AName + ">" + AText + "</" + AName + ">\r\n";
    return Self();
  }
  TSelf& Open(const std::string& AName) {
    Text += Indent() + "<" + AName + ">\r\n";
    ++Level;
    return Self();
  }
  TSelf& Close(const std::string& AName) {
    --Level;
    Text += Indent() + "</" + AName + ">\r\n";
    return Self();
  }

 private:
  TSelf& Self() { return static_cast<TSelf&>(*this); }
};

struct TXmlLines : TXmlLayout<TXmlLines> {};

}  // namespace quarn::test_support
