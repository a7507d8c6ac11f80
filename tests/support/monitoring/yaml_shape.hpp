// tests/support/monitoring/yaml_shape.hpp
//
// Tests only: the structure of a YAML document without its scalar values, to show that a
// hostile value (a quote, a line break, "}}") rendered into a configuration changed no key,
// list or nesting. YamlShape lists one line per node, "<path> <kind>", in document order:
// "common.storage.s3.endpoint scalar", "route.routes[2].receiver scalar", "route.routes seq".
// Map keys are part of the path, so a key added by an injected line shows up. HostileValues
// are the values such a test renders in place of each orchestrator value.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace kestovan::monitoring::testing {

inline void AppendYamlShape(const YAML::Node& node, const std::string& path,
                            std::vector<std::string>& out) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out.push_back(path + " map");
      for (const auto& entry : node) {
        const std::string key = entry.first.as<std::string>();
        AppendYamlShape(entry.second, path.empty() ? key : path + "." + key, out);
      }
      break;
    case YAML::NodeType::Sequence:
      out.push_back(path + " seq");
      for (size_t i = 0; i < node.size(); ++i) {
        AppendYamlShape(node[i], path + "[" + std::to_string(i) + "]", out);
      }
      break;
    case YAML::NodeType::Scalar:
      out.push_back(path + " scalar");
      break;
    default:
      out.push_back(path + " null");
  }
}

inline std::vector<std::string> YamlShape(const YAML::Node& document) {
  std::vector<std::string> out;
  AppendYamlShape(document, "", out);
  return out;
}

// The shape of the YAML file at `path`.
inline std::vector<std::string> YamlFileShape(const std::string& path) {
  return YamlShape(YAML::LoadFile(path));
}

// A quote, line breaks that would add a key or a list item, template delimiters, a comment
// mark, a flow collection, a backslash, and an id that is not a uuid.
inline const std::vector<std::string>& HostileValues() {
  static const std::vector<std::string> values = {
      "a\"b",
      "x\nadded_key: injected",
      "x\r\n- injected item",
      "}} {{ .EnvironmentUuid }}",
      "# not a comment",
      "{a: 1}, [b]",
      "back\\slash\\",
      "'single' \"double\"",
      "../../not-a-uuid",
  };
  return values;
}

}  // namespace kestovan::monitoring::testing
