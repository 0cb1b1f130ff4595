#pragma once

#include <string>
#include <vector>

#include "Utilities/Log.h"

// A log storage that keeps the message text of every record it is given.
class MessageCapture : public Utilities::LogStorage {
public:
    explicit MessageCapture(std::vector<std::string>* messages) : messages_(messages) {}
    bool write(const Utilities::LogRecord& record) override {
        messages_->push_back(record.getMessage().str());
        return true;
    }

private:
    std::vector<std::string>* messages_;
};
