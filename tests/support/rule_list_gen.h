/* SPDX-License-Identifier: GPL-2.0-or-later */
// Generated rule lists in the shape providers send: a GetRules response whose rules are
// line detectors of about 400 bytes, each with SimpleItems and a Polyline ElementItem.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace wsa::test {

inline std::string rule_list_head() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<tan:GetRulesResponse xmlns:tan=\"http://www.onvif.org/ver20/analytics/wsdl\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\">\n";
}

inline std::string rule_list_tail() {
    return "</tan:GetRulesResponse>\n";
}

/// One rule named "Line <i>"; its Parameters differ from rule to rule.
inline std::string generated_rule(std::size_t i, const char *name_format = "Line %zu") {
    char name[64];
    std::snprintf(name, sizeof name, name_format, i);
    char points[160];
    std::snprintf(points, sizeof points,
                  "<tt:Point x=\"-0.%02zu\" y=\"0.25\"/><tt:Point x=\"0.75\" y=\"0.%02zu\"/>",
                  i % 100, (i / 100) % 100);
    return std::string("  <tt:Rule Name=\"") + name +
           "\" Type=\"tt:LineDetector\"><tt:Parameters>"
           "<tt:SimpleItem Name=\"Armed\" Value=\"true\"/>"
           "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>"
           "<tt:SimpleItem Name=\"MinObjectSize\" Value=\"0.05\"/>"
           "<tt:ElementItem Name=\"Segments\"><tt:Polyline>" +
           points + "</tt:Polyline></tt:ElementItem></tt:Parameters></tt:Rule>\n";
}

inline std::string generated_rule_list(std::size_t rules, const char *name_format = "Line %zu") {
    std::string text = rule_list_head();
    text.reserve(rules * 400 + 256);
    for (std::size_t i = 0; i < rules; ++i)
        text += generated_rule(i, name_format);
    return text + rule_list_tail();
}

} // namespace wsa::test
