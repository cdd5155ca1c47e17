/*
 * Checks that the contract document compiled into the program reads correctly, that broken
 * variants are refused with an internal error, and that the script served to the window carries
 * the same bytes. Failing inputs are the real document with one piece of text swapped, so each
 * differs from a good one in a single place. The last test cuts the JSON out of the decompressed
 * script and compares it with the compiled text.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/contract.hpp"
#include "shell/assets.hpp"

namespace nrv::app {
namespace {

// Swaps the first occurrence. A pattern that is missing fails the test by name, since the
// unchanged good document would otherwise be tested by mistake.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(Contract, CompiledCopyIsTheDocumentWithOneFinalLineFeed) {
    std::string_view text = contract_document_text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
    auto doc = read_contract_document(text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->schema_version, 1u);
    EXPECT_EQ(doc->product_name, "Norvane");
    EXPECT_EQ(doc->identifier, "org.norvane.Norvane");
}

TEST(Contract, ADocumentThatDoesNotReadFailsWithInternal) {
    const std::string good(contract_document_text());
    struct Case {
        std::string text;
        std::string reason_start;
    };
    const Case cases[] = {
        {replaced(good, "\"codes\": [", "\"kodes\": ["), "missing field `codes`"},
        {replaced(good, "\"schemaVersion\": 1,", "\"schemaVersion\": 1, \"schemaVersion\": 1,"),
         "duplicate field `schemaVersion`"},
        {replaced(good, "\"schemaVersion\": 1,", "\"schemaVersion\": -1,"),
         "invalid value: integer `-1`, expected u32"},
        {replaced(good, "{ \"name\": \"app_info\",", "{ \"nom\": \"app_info\","),
         "missing field `name`"},
    };
    for (const auto& c : cases) {
        auto info = contract_info_from(c.text);
        ASSERT_FALSE(info.has_value()) << c.reason_start;
        EXPECT_EQ(info.error().code, "internal");
        // rfind with position 0 matches only at the start, so the reader may add more after the
        // reason.
        EXPECT_EQ(info.error().message.rfind("Invalid embedded contract: " + c.reason_start, 0), 0u)
            << info.error().message;
    }
}

// Fields go by position here, and one command is a bare array while the next is an object; the
// dump still has named fields.
TEST(Contract, RecordsMayBeGivenInTheirArrayForm) {
    auto info = contract_info_from(
        R"([1, ["Norvane", "org.norvane.Norvane"], [["app_info"], {"name": "contract_info"}],)"
        R"( [["session:state", "reserved"]], [["internal"]]])");
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(
        info->dump(),
        R"({"schemaVersion":1,"app":{"productName":"Norvane","identifier":"org.norvane.Norvane"},)"
        R"("commands":["app_info","contract_info"],"events":[{"name":"session:state","status":"reserved"}],)"
        R"("errorCodes":["internal"]})");
}

// The snapshot script the window serves is made from the same document in the build.
TEST(Contract, InterfaceSnapshotEqualsTheCompiledCopy) {
    const auto* entry = shell::find_asset(shell::ui_asset_table(), "/contract.generated.js");
    ASSERT_NE(entry, nullptr);
    auto js = shell::decompress_asset(*entry);
    ASSERT_TRUE(js.has_value()) << js.error();
    const std::string head = "globalThis.NRV_QUORL_CONTRACT = Object.freeze(\n";
    auto start = js->find(head);
    ASSERT_NE(start, std::string::npos);
    auto end = js->rfind("\n);");
    ASSERT_NE(end, std::string::npos);
    // The closing marker took the document's final line feed with it, so it is put back before
    // comparing.
    std::string body = js->substr(start + head.size(), end - start - head.size()) + "\n";
    EXPECT_EQ(body, contract_document_text());
}

}  // namespace
}  // namespace nrv::app
