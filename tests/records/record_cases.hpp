#pragma once
// Table helpers: read a record from an argument tree or from text and show the outcome as one
// line (the canonical compact form, or "ERR " and the error text without its position).
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "records/all.hpp"

namespace pelmor::records::test {

struct Case {
  std::string input;
  std::string expected;  // compact form, or "ERR <text>"
};

// Text errors must end in the position suffix; it is stripped for the comparison.
inline std::string strip_position(const std::string& err) {
  static const std::regex SUFFIX("^([\\s\\S]*) at line [0-9]+ column [0-9]+$");
  std::smatch m;
  if (!std::regex_match(err, m, SUFFIX)) return "NO POSITION: " + err;
  return m[1].str();
}

template <class T>
std::string arg_outcome(std::string_view json) {
  auto v = decode_value<T>(Json::parse(json));
  return v ? to_compact_text(*v) : "ERR " + v.error();
}

template <class T>
std::string text_outcome(std::string_view text) {
  auto v = parse_text<T>(text);
  return v ? to_compact_text(*v) : "ERR " + strip_position(v.error());
}

template <class T>
void run_arg_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(arg_outcome<T>(c.input), c.expected) << "argument: " << c.input;
}

template <class T>
void run_text_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(text_outcome<T>(c.input), c.expected) << "text: " << c.input;
}

// Cases whose outcome is the same on both paths.
template <class T>
void run_both(const std::vector<Case>& cases) {
  run_arg_cases<T>(cases);
  run_text_cases<T>(cases);
}

}  // namespace pelmor::records::test
