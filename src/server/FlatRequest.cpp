#include "server/FlatRequest.h"

#include <cstddef>

#include "server/SubscriberManager.h"

namespace kalv::server {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Printable ASCII but the two characters a JSON string escapes: such a
// string's raw text is its value.
bool IsPlainStringChar(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Reads the text front to back; every step fails (returns false or nullopt)
// on anything outside the usual shape.
class TFlatReader {
public:
    explicit TFlatReader(std::string_view text) : text_(text) {}

    std::optional<TFlatRequest> Read() {
        TFlatRequest request;
        if (!Take('{')) {
            return std::nullopt;
        }
        if (!Take('}')) {
            do {
                const auto name = String();
                if (!name || !Take(':')) {
                    return std::nullopt;
                }
                const auto value = String();
                if (!value || !Keep(request, *name, *value)) {
                    return std::nullopt;
                }
            } while (Take(','));
            if (!Take('}')) {
                return std::nullopt;
            }
        }
        SkipSpace();
        if (at_ != text_.size()) {
            return std::nullopt;
        }
        return request;
    }

private:
    void SkipSpace() {
        while (at_ < text_.size() && IsJsonSpace(text_[at_])) {
            ++at_;
        }
    }

    // The next character after any space, when it is c.
    bool Take(char c) {
        SkipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::optional<std::string_view> String() {
        if (!Take('"')) {
            return std::nullopt;
        }
        const std::size_t begin = at_;
        while (at_ < text_.size() && IsPlainStringChar(text_[at_])) {
            ++at_;
        }
        if (at_ == text_.size() || text_[at_] != '"') {
            return std::nullopt;
        }
        return text_.substr(begin, at_++ - begin);
    }

    // The members the dispatcher reads; others are skipped. A repeated one
    // is the JSON parser's to settle.
    static bool Keep(TFlatRequest& request, std::string_view name, std::string_view value) {
        std::optional<std::string_view>* member = name == kMemberId     ? &request.id
                                                  : name == kMemberType ? &request.type
                                                  : name == kMemberData ? &request.data
                                                                        : nullptr;
        if (!member) {
            return true;
        }
        if (member->has_value()) {
            return false;
        }
        *member = value;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<TFlatRequest> ReadFlatRequest(std::string_view text) { return TFlatReader(text).Read(); }

}  // namespace kalv::server
