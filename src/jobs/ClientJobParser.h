// The common ancestor of the parsers of binary print requests: one print job,
// or a group of print jobs in one message.
#pragma once

namespace kalv {

class TClientJobParser {
public:
    virtual ~TClientJobParser();

protected:
    TClientJobParser() = default;
    TClientJobParser(const TClientJobParser&) = default;
    TClientJobParser& operator=(const TClientJobParser&) = default;
};

}  // namespace kalv
