#include "vorn/convert/command_line.h"

#include <initializer_list>
#include <utility>

namespace vorn::convert {

std::vector<std::string_view> arguments_before_destination() {
    return {"--background", "--vorn-protocol-version", "1", "-dest"};
}

namespace {

// The flags of a type that is not ALL: one per single type it shares a bit
// with, in the order given.
void type_flags(const TypeChoice &type, std::initializer_list<std::pair<uint64_t, std::string_view>> singles,
                std::vector<std::string_view> &out) {
    if (type.is_all) return;
    for (const auto &[bit, flag] : singles)
        if ((type.bits & bit) != 0) out.push_back(flag);
}

}  // namespace

std::vector<std::string_view> option_flags(const OptionChoices &c) {
    std::vector<std::string_view> out;
    if (c.overwrite) out.push_back("-f");
    if (c.keep_only_ms1_spectra) out.push_back("-ms1");
    if (c.keep_profile_spectra) out.push_back("-kp");
    type_flags(c.quan_analysis_type, {{1, "-srm"}, {2, "-sim"}}, out);
    type_flags(c.analysis_type, {{1, "-qual"}, {2, "-quan"}, {4, "-dad"}, {8, "-analog"}}, out);
    if (c.force_split_by_measurement) out.push_back("--force-split-by-measurement");
    if (c.keep_last_ms_function_in_mse) out.push_back("--keep-last-msfunc");
    if (c.use_shimadzu_post_processing) out.push_back("--use-shimadzu-post-processing");
    return out;
}

}  // namespace vorn::convert
