// The converter program's command line: the program's name, the fixed
// arguments that follow the source paths, the option flags made of one
// conversion's choices, and the guard that keeps a path from being read as
// an option.
//
// Errors: none. Every function here is total; only std::bad_alloc can
// escape. The checks for absent option objects, with their messages, are made
// by whoever gathers the choices (the messages are listed here).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::convert {

// The converter program, named without a directory: the operating system's
// program search finds it.
inline constexpr std::string_view program_name = "zemc.exe";

// The arguments between the source paths and the destination path: run
// without a window, speak version 1 of the output protocol, and the flag that
// names the destination.
std::vector<std::string_view> arguments_before_destination();

// A quantitative or analysis type as the option objects hold it: whether it
// is the type's ALL value, and its low bits (all that the flags test).
struct TypeChoice {
    bool is_all = true;
    uint64_t bits = 0;
};

// Everything of one request and its options that reaches the flags, each
// already tested for truth.
struct OptionChoices {
    bool overwrite = false;
    bool keep_only_ms1_spectra = false;
    bool keep_profile_spectra = false;
    TypeChoice quan_analysis_type;  // QuanAnalysisTypes: SRM 1, SIM 2, ALL 255
    TypeChoice analysis_type;       // AnalysisTypes: QUAL 1, QUAN 2, DAD 4, ANALOG 8, ALL 15
    bool force_split_by_measurement = false;
    bool keep_last_ms_function_in_mse = false;
    bool use_shimadzu_post_processing = false;
};

// The option flags, in the program's fixed order: "-f", "-ms1", "-kp",
// "-srm", "-sim", "-qual", "-quan", "-dad", "-analog",
// "--force-split-by-measurement", "--keep-last-msfunc",
// "--use-shimadzu-post-processing", each present when its choice asks for it.
// A type that is ALL adds none of its flags; any other adds the flag of each
// single type it shares a bit with.
std::vector<std::string_view> option_flags(const OptionChoices &choices);

// A path that begins with '-' would be taken by the program for an option.
// The same file named relative to the current directory ("./-name") cannot.
inline constexpr std::string_view option_safe_prefix = "./";
inline bool could_be_taken_for_option(char32_t first_character) { return first_character == U'-'; }

// Messages of the general exception for an option object that is absent.
inline constexpr const char *convert_options_absent = "convert_options is null.";
inline constexpr const char *qual_options_absent = "qual_options is null.";
inline constexpr const char *quan_options_absent = "quan_options is null.";
inline constexpr const char *additional_options_absent = "additional_options is null.";
inline constexpr const char *manufacturer_options_absent = "manufacturer_options is null.";
inline constexpr const char *waters_options_absent = "waters_options is null.";
inline constexpr const char *shimadzu_options_absent = "shimadzu_options is null.";

}  // namespace vorn::convert
