#include "orbit/restart.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <spawn.h>

#include <cstring>
#include <memory>

#include "dynlib.h"
#include "orbit/child_process.h"
#include "orbit/format.h"

extern char** environ;

namespace orbit {

namespace fs = std::filesystem;

namespace {

// libxml2 is opened with the first property list to read (see dynlib.h).
#define ORBIT_LIBXML2_ENTRY_POINTS(X) X(xmlDocGetRootElement) X(xmlFreeDoc) X(xmlNodeGetContent) X(xmlReadFile)
struct LibXml2 {
  ORBIT_LIBXML2_ENTRY_POINTS(ORBIT_DYNLIB_MEMBER_)
  // The library's deallocator is a variable that holds a function, not a function.
  xmlFreeFunc* free_text = nullptr;
  static void bind_all(dynlib::Binder& binder, LibXml2& table) {
    ORBIT_LIBXML2_ENTRY_POINTS(ORBIT_DYNLIB_BIND_)
    binder.bind(table.free_text, "xmlFree");
  }
};

const LibXml2* open_libxml2(std::string* error) { return dynlib::open<LibXml2>(ORBIT_LIBXML2_SONAME, error); }

// Only reached once open_libxml2() has succeeded.
const LibXml2& xml() { return *open_libxml2(nullptr); }

struct DocumentDeleter {
  void operator()(xmlDoc* doc) const { xml().xmlFreeDoc(doc); }
};

bool is_element(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const xmlNode* next_element(const xmlNode* node) {
  for (node = node ? node->next : nullptr; node; node = node->next)
    if (node->type == XML_ELEMENT_NODE) return node;
  return nullptr;
}

const xmlNode* first_element(const xmlNode* node) {
  for (node = node ? node->children : nullptr; node; node = node->next)
    if (node->type == XML_ELEMENT_NODE) return node;
  return nullptr;
}

struct XmlFreeDeleter {
  void operator()(xmlChar* text) const { (*xml().free_text)(text); }
};

std::string text_of(const xmlNode* node) {
  std::unique_ptr<xmlChar, XmlFreeDeleter> content(xml().xmlNodeGetContent(node));
  return content ? std::string(reinterpret_cast<const char*>(content.get())) : std::string();
}

}  // namespace

std::optional<fs::path> bundle_of_executable(const fs::path& executable) {
  // An update replaces the whole bundle folder, so only a folder that is plainly a bundle
  // may count as one: any looser rule can take a user's folder for the program's own.
  fs::path macos = executable.lexically_normal().parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.empty() ||
      bundle.filename().empty() || bundle.filename() == "..")
    return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(contents / "Info.plist", ec)) return std::nullopt;
  return bundle;
}

Result<std::string> read_bundle_executable(const fs::path& info_plist) {
  // No network, no external DTD and no entity substitution: the property list is data.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::string missing;
  if (!open_libxml2(&missing)) return make_error(format("could not read {}: {}", info_plist.string(), missing));
  std::unique_ptr<xmlDoc, DocumentDeleter> doc(xml().xmlReadFile(info_plist.c_str(), nullptr, kOptions));
  if (!doc) return make_error(format("could not read {} as a property list", info_plist.string()));
  const xmlNode* root = xml().xmlDocGetRootElement(doc.get());
  const xmlNode* dict = is_element(root, "plist") ? first_element(root) : nullptr;
  if (!is_element(dict, "dict")) return make_error(format("{} holds no property dictionary", info_plist.string()));
  // A dictionary alternates <key> elements and their values.
  for (const xmlNode* key = first_element(dict); key; key = next_element(next_element(key))) {
    if (!is_element(key, "key") || text_of(key) != "CFBundleExecutable") continue;
    const xmlNode* value = next_element(key);
    if (!is_element(value, "string")) break;
    std::string name = text_of(value);
    // The name is looked up in Contents/MacOS; a path could leave the bundle.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return make_error(format("CFBundleExecutable in {} is not a file name", info_plist.string()));
    return name;
  }
  return make_error(format("{} has no CFBundleExecutable text", info_plist.string()));
}

Result<void> relaunch_from_bundle(const fs::path& executable, const std::vector<std::string>& args) {
  auto bundle = bundle_of_executable(executable);
  if (!bundle) return make_error(format("{} does not lie in an application bundle", executable.string()));
  ORBIT_TRY(std::string name, read_bundle_executable(*bundle / "Contents" / "Info.plist"));
  fs::path program = *bundle / "Contents" / "MacOS" / name;

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The new process gets a session of its own, so that it outlives this one and whatever
  // ends this one's process group.
  pid_t pid = 0;
  int rc = spawn_with_default_signals(&pid, program.c_str(), argv.data(), environ, /*search_path=*/false,
                                      /*new_session=*/true);
  if (rc != 0) return make_error(format("could not start {}: {}", program.string(), std::strerror(rc)));
  return {};
}

}  // namespace orbit
