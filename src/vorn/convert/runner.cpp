/*
 * Classifies the converter's output lines by their marker prefixes, strips line ends from progress
 * lines for number conversion, and builds the missing-program message. The reader's two flags
 * carry state from one line to the next.
 */
#include "vorn/convert/runner.h"

namespace vorn::convert {

namespace {

enum class Marker { StartProgress, EndProgress, StartResult, EndResult };

struct MarkerText {
    std::string_view text;
    Marker marker;
};

// Tested in this order; the first that begins the line decides.
constexpr MarkerText markers[] = {
    {"### Start Progress", Marker::StartProgress},
    {"### End Progress", Marker::EndProgress},
    {"### Start ConversionResult", Marker::StartResult},
    {"### End ConversionResult", Marker::EndResult},
};

}  // namespace

LineUse ProtocolReader::take(std::string_view line) {
    for (const auto &m : markers) {
        if (!line.starts_with(m.text)) continue;
        switch (m.marker) {
            case Marker::StartProgress: progress_ = true; break;
            case Marker::EndProgress: progress_ = false; break;
            case Marker::StartResult: result_ = true; break;
            case Marker::EndResult: result_ = false; break;
        }
        return {};
    }
    // A data line gets both current states, so with both on it is reported as progress and also
    // collected.
    return {progress_, result_};
}

std::string progress_text(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Only a '\r' directly followed by '\n' is dropped, together with that '\n': "42\r\n"
        // gives "42", while a lone '\r' or '\n' stays.
        if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') {
            ++i;
            continue;
        }
        out.push_back(line[i]);
    }
    return out;
}

std::string program_missing_message() { return std::string(program_missing_prefix) + download_page; }

}  // namespace vorn::convert
