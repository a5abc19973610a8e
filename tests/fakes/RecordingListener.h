// A listener that keeps every change a monitor hands it, for the monitor tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/CollectorRecords.h"
#include "report/ChangeListeners.h"

namespace fakes {

namespace detail {
template <class Interface, class Record>
Record ListRecordOf(void (Interface::*)(uint32_t, const hostres::RecordList<Record>&));
}  // namespace detail

// The record type a list listener interface carries.
template <class Interface>
using ListRecord = decltype(detail::ListRecordOf(&Interface::OnHostResChanged));

// "action:key1,key2" for one change, the keys being a text field of each record.
template <class Records, class Record, size_t N>
std::string CallKeys(uint32_t action, const Records& records, char (Record::*field)[N]) {
    std::string call = std::to_string(action) + ":";
    bool first = true;
    for (const Record& r : records) {
        if (!first) call += ',';
        first = false;
        call += hostres::FieldText(r.*field);
    }
    return call;
}

// Implements one list listener interface; each call is kept with its records.
template <class Interface>
class RecordingListener : public Interface {
public:
    using Record = ListRecord<Interface>;
    struct Call {
        uint32_t action;
        std::vector<Record> records;
    };
    std::vector<Call> calls;

    void OnHostResChanged(uint32_t action, const hostres::RecordList<Record>& records) override {
        calls.push_back({action, records.ToVector()});
    }

    std::vector<uint32_t> Actions() const {
        std::vector<uint32_t> actions;
        for (const Call& c : calls) actions.push_back(c.action);
        return actions;
    }
    // "action:size" per call.
    std::vector<std::string> Sizes() const {
        std::vector<std::string> sizes;
        for (const Call& c : calls) sizes.push_back(std::to_string(c.action) + ":" + std::to_string(c.records.size()));
        return sizes;
    }
    // "action:key1,key2" per call.
    template <size_t N>
    std::vector<std::string> CallKeys(char (Record::*field)[N]) const {
        std::vector<std::string> keys;
        for (const Call& c : calls) keys.push_back(fakes::CallKeys(c.action, c.records, field));
        return keys;
    }
    // "action:key" per record, over all calls.
    template <size_t N>
    std::vector<std::string> RecordKeys(char (Record::*field)[N]) const {
        std::vector<std::string> keys;
        for (const Call& c : calls)
            for (const Record& r : c.records)
                keys.push_back(std::to_string(c.action) + ":" + std::string(hostres::FieldText(r.*field)));
        return keys;
    }
};

}  // namespace fakes
