// SPDX-License-Identifier: MIT
// A plain text table: a header row and left-aligned columns, two blanks apart.
#ifndef KORLIN_TOOLS_TABLE_H_
#define KORLIN_TOOLS_TABLE_H_

#include <string>
#include <vector>

namespace korlin::tools {

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void AddRow(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  bool Empty() const { return rows_.empty(); }
  // Every line ends with "\n"; no trailing blanks.
  std::string Render() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_TABLE_H_
