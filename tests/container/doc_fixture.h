// A container on a scripted byte array driven the way the storage engine
// drives it: children made with CreateChild and published with Flush, the
// root published and saved with its Flush.
#ifndef TESTS_CONTAINER_DOC_FIXTURE_H_
#define TESTS_CONTAINER_DOC_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/container/catalog.h"
#include "src/container/container.h"
#include "src/container/element.h"
#include "src/container/layout_codec.h"
#include "src/container/open_container.h"
#include "tests/container/scripted_lock_bytes.h"

namespace kel {
namespace test {

class Doc {
 public:
  Doc() = default;
  explicit Doc(std::vector<uint8_t> image) : bytes(std::move(image)) {}
  ~Doc() { Close(); }

  HRESULT Create() { return MakeRootElement(&bytes, nullptr, &name, STGM_READWRITE, 1, &root); }
  HRESULT Open(uint32_t mode = STGM_READWRITE) {
    return MakeRootElement(&bytes, nullptr, &name, mode, 0, &root);
  }
  KELNmdContainer* C() const { return root != nullptr ? root->container : nullptr; }

  // A new child of `parent` (the root when null), written with `data` and
  // published. Returns its id.
  uint32_t Add(const char16_t* childName, const std::string& data, uint16_t kind = STGTY_STREAM,
               uint32_t parentId = 2) {
    KELNmdElement parent;
    parent.id = parentId;
    parent.container = C();
    parent.context = root->context;
    uint32_t id = 0;
    EXPECT_EQ(S_OK, root->NewId(&id));
    KELNmdElement* child = nullptr;
    EXPECT_EQ(S_OK,
              KELNmdElement::CreateChild(childName, kind, STGM_READWRITE, &parent, id, &child));
    parent.container = nullptr;
    parent.context = nullptr;
    if (child == nullptr) return 0;
    uint32_t written = 0;
    EXPECT_EQ(S_OK, child->WriteData(data.data(), static_cast<uint32_t>(data.size()), &written));
    EXPECT_EQ(S_OK, child->Flush(childName, parentId));
    child->Release(0);
    return id;
  }

  // Rewrites a published child from position 0 through a new version, as a
  // direct write does.
  void Rewrite(uint32_t id, const std::string& data) {
    KELNmdCatalogEntry* e = C()->catalogue.LookupEntry(id);
    ASSERT_NE(nullptr, e);
    ASSERT_NE(nullptr, e->element);
    KELNmdElement* copy = nullptr;
    ASSERT_EQ(S_OK, KELNmdElement::NewCopy(*e->element, &copy));
    copy->position = 0;
    uint32_t written = 0;
    ASSERT_EQ(S_OK, copy->WriteData(data.data(), static_cast<uint32_t>(data.size()), &written));
    ASSERT_EQ(S_OK, copy->Flush(e->name.get(), e->parentId));
    copy->Release(0);
  }

  // Marks everything live (as committing the whole tree does) and saves.
  HRESULT Save() {
    C()->MarkLive(KELNmdContainerFace::kNoChildId, 2);
    // The root's latest published version, as a root handle's committed one.
    KELNmdElement* current = C()->catalogue.Root()->element;
    return (current != nullptr ? current : root)->Flush(name, 0);
  }

  std::string Read(uint32_t id) {
    KELNmdCatalogEntry* e = C()->catalogue.LookupEntry(id);
    if (e == nullptr || e->element == nullptr) return "<none>";
    KELNmdElement* el = e->element;
    std::string out(static_cast<size_t>(el->stat.cbSize.QuadPart), '\0');
    el->position = 0;
    uint32_t got = 0;
    EXPECT_EQ(S_OK, el->ReadData(&out[0], static_cast<uint32_t>(out.size()), &got));
    el->position = 0;
    out.resize(got);
    return out;
  }

  void Close() {
    if (root != nullptr) root->Release(1);
    root = nullptr;
    delete[] name;
    name = nullptr;
  }

  uint32_t BlockOffset() const { return GetU32(&bytes.bytes[8]); }
  uint32_t BlockLength() const { return GetU32(&bytes.bytes[12]); }

  ScriptedLockBytes bytes;
  KELNmdElement* root = nullptr;
  KELCHAR* name = nullptr;
};

// A saved image: streams "A" (100 bytes, id 3), "B" (200 bytes rewritten to
// 10, id 4, leaving a free run), storage "S" (id 5) holding stream "C" (id 6).
inline std::vector<uint8_t> SampleImage() {
  Doc doc;
  EXPECT_EQ(S_OK, doc.Create());
  doc.Add(u"A", std::string(100, 'a'));
  uint32_t b = doc.Add(u"B", std::string(200, 'b'));
  uint32_t s = doc.Add(u"S", std::string(), STGTY_STORAGE);
  doc.Add(u"C", std::string(50, 'c'), STGTY_STREAM, s);
  doc.Rewrite(b, std::string(10, 'B'));
  EXPECT_EQ(S_OK, doc.Save());
  return doc.bytes.bytes;
}

// A directory record naming one child storage.
inline std::string OneChildRecord(uint32_t storageId, uint32_t childId, const std::u16string& name) {
  std::string r;
  auto put32 = [&r](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  const uint32_t nameBytes = static_cast<uint32_t>((name.size() + 1) * 2);
  put32(12 + 14 + nameBytes);
  put32(storageId);
  put32(1);
  put32(14 + nameBytes);
  put32(childId);
  r.push_back(0);
  r.push_back(static_cast<char>(STGTY_STORAGE));
  put32(nameBytes);
  for (char16_t c : name) {
    r.push_back(static_cast<char>(c >> 8));
    r.push_back(static_cast<char>(c & 0xFF));
  }
  r.push_back(0);
  r.push_back(0);
  return r;
}

// The bytes of a document whose storages "d" nest `depth` deep.
inline std::vector<uint8_t> NestedImage(uint32_t depth) {
  Doc doc;
  EXPECT_EQ(S_OK, doc.Create());
  std::vector<uint32_t> ids = {2};
  for (uint32_t level = 0; level < depth; ++level) {
    ids.push_back(doc.Add(u"d", "", STGTY_STORAGE, ids.back()));
  }
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    if (ids[i] == 2) continue;
    doc.Rewrite(ids[i], OneChildRecord(ids[i], ids[i + 1], u"d"));
  }
  // The root's own record.
  KELNmdElement* root = doc.C()->catalogue.Root()->element != nullptr ? doc.C()->catalogue.Root()->element : doc.root;
  KELNmdElement* copy = nullptr;
  EXPECT_EQ(S_OK, KELNmdElement::NewCopy(*root, &copy));
  const std::string record = OneChildRecord(2, ids[1], u"d");
  uint32_t written = 0;
  copy->position = 0;
  EXPECT_EQ(S_OK, copy->WriteData(record.data(), static_cast<uint32_t>(record.size()), &written));
  EXPECT_EQ(S_OK, copy->Flush(doc.name, 0));
  copy->Release(0);
  EXPECT_EQ(S_OK, doc.Save());
  return doc.bytes.bytes;
}

}  // namespace test
}  // namespace kel

#endif  // TESTS_CONTAINER_DOC_FIXTURE_H_
