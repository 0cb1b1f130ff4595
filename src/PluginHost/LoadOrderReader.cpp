/*
 * Opens the file once on construction, and each readLine reads through a stream over that single
 * handle.
 */
#include "PluginHost/LoadOrderReader.h"

LoadOrderReader::LoadOrderReader(const Utilities::DualString& path)
    : file_(std::make_unique<Utilities::File>(path)), handle_((*file_)->open(true)) {}

LoadOrderReader::~LoadOrderReader() = default;

bool LoadOrderReader::readLine(Utilities::DualString& line) {
    return Utilities::FileStream(handle_).readLine(line);
}
