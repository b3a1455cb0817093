// For tests: the samples of a text exposition, looked up by name and labels.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace relay::metrics::testexposition {

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

class Samples {
 public:
  explicit Samples(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      Sample s;
      std::size_t i = line.find_first_of("{ ");
      s.name = line.substr(0, i);
      if (i != std::string::npos && line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
          std::size_t eq = line.find('=', i);
          std::string key = line.substr(i, eq - i);
          std::string val;
          std::size_t j = eq + 2;  // past ="
          for (; j < line.size() && line[j] != '"'; ++j) {
            if (line[j] == '\\' && j + 1 < line.size()) ++j;
            val += line[j];
          }
          s.labels[key] = val;
          i = j + 1;
          if (i < line.size() && line[i] == ',') ++i;
        }
        ++i;
      }
      s.value = std::stod(line.substr(line.find_first_not_of(' ', i)));
      all_.push_back(std::move(s));
    }
  }

  // The value of the sample with exactly these labels.
  std::optional<double> Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : all_) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
  std::vector<Sample> All(const std::string& name) const {
    std::vector<Sample> out;
    for (const auto& s : all_) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }

 private:
  std::vector<Sample> all_;
};

// The process's current value of one series (0 when it does not exist yet).
inline double Current(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
  return Samples(Exposition()).Value(name, labels).value_or(0);
}

}  // namespace relay::metrics::testexposition
