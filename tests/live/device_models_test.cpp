// Device model table: its own consistency and the lookup by recording description.
#include "live/device_models.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kalmo {
namespace {

// The smallest size that reaches the end of the id field. Descriptions built here have exactly
// this size, so taking one byte off, as the short-description test does, cuts into the id itself.
constexpr size_t kDescriptionBytes = kDescriptionModelIdOffset + kDescriptionModelIdBytes;

// A recording description carrying a model number and up to 12 bytes of model id.
std::vector<uint8_t> Description(uint32_t number, const char *id, size_t idBytes) {
    // The nonzero filler keeps bytes outside the number and id fields from passing for zeros or
    // terminators when a lookup reads at a wrong offset.
    std::vector<uint8_t> d(kDescriptionBytes, 0xEE);
    // The number is stored low byte first: 0x1234 becomes 34 12. Bits above 16 are dropped here,
    // which is why the table test limits model numbers to 0xFFFF.
    d[kDescriptionModelNumberOffset] = static_cast<uint8_t>(number);
    d[kDescriptionModelNumberOffset + 1] = static_cast<uint8_t>(number >> 8);
    // Clearing the field first gives an id shorter than the field its zero terminator. An id that
    // fills the field, or is cut to fit it, has none.
    std::memset(&d[kDescriptionModelIdOffset], 0, kDescriptionModelIdBytes);
    std::memcpy(&d[kDescriptionModelIdOffset], id, std::min(idBytes, kDescriptionModelIdBytes));
    return d;
}

std::vector<uint8_t> DescriptionOf(const DeviceModel &row) {
    return Description(row.modelNumber, row.modelId, std::strlen(row.modelId));
}

// Text fields end in zeros: a terminator inside the field and nothing after it.
bool ZeroPadded(const char *field, size_t size) {
    // The bounded length keeps the check inside the field when the terminator is missing; the
    // result then equals size and the next line rejects it, along with an empty field.
    const size_t length = strnlen(field, size);
    if (length == 0 || length == size) return false;
    for (size_t i = length; i < size; ++i) {
        if (field[i] != 0) return false;
    }
    return true;
}

TEST(DeviceModelTableTest, RowsAreConsistent) {
    const std::set<uint32_t> allowedTypes = {0x1000101, 0x1000102, 0x1000103, 0x1000104, 0x1000201,
                                             0x1000202, 0x1000203, 0x1000204, 0x1000205, 0x1000206,
                                             0x1000207, 0x1000208, 0x1000209, 0x1000301};
    std::set<uint32_t> numbers;
    std::set<uint32_t> types;
    std::set<uint32_t> subTypes;
    for (const DeviceModel &row : kDeviceModels) {
        SCOPED_TRACE(row.modelId);
        EXPECT_TRUE(numbers.insert(row.modelNumber).second) << "model number used twice";
        EXPECT_LE(row.modelNumber, 0xFFFFu) << "a description holds 16 bits";
        EXPECT_EQ(allowedTypes.count(row.streamType), 1u);
        types.insert(row.streamType);
        subTypes.insert(row.subType);
        EXPECT_TRUE(ZeroPadded(row.modelId, sizeof(row.modelId)));
        EXPECT_TRUE(ZeroPadded(row.streamTypeName, sizeof(row.streamTypeName)));
        EXPECT_TRUE(ZeroPadded(row.subTypeName, sizeof(row.subTypeName)));
    }
    // Equality works both ways: a row with a type outside the list fails, and so does a listed
    // type that no row uses.
    EXPECT_EQ(types, allowedTypes);
    // Several rows may share a sub type. The set holds each value once, so a count of 1 only means
    // that at least one row has it.
    for (uint32_t required : {0x1030606u, 0x1030607u, 0x2016100u}) EXPECT_EQ(subTypes.count(required), 1u) << required;
}

TEST(DeviceModelLookupTest, EveryRowIsFoundByItsNumberAndId) {
    for (const DeviceModel &row : kDeviceModels) {
        SCOPED_TRACE(row.modelId);
        // An id longer than the field is cut to its first bytes here, so such a row is found only
        // if the lookup accepts the cut id as a match.
        const std::vector<uint8_t> d = DescriptionOf(row);
        uint32_t type = 0;
        uint32_t sub = 0;
        ASSERT_EQ(LookupDeviceModel(d.data(), d.size(), &type, &sub), 1);
        EXPECT_EQ(type, row.streamType);
        EXPECT_EQ(sub, row.subType);
    }
}

TEST(DeviceModelLookupTest, IdsCompareAsTextOfTwelveCharacters) {
    const DeviceModel *longId = nullptr;
    for (const DeviceModel &row : kDeviceModels) {
        if (std::strlen(row.modelId) > kDescriptionModelIdBytes) longId = &row;
    }
    // The assertion also guards the dereference of longId further down.
    ASSERT_NE(longId, nullptr) << "the table needs an id longer than a description holds";
    const DeviceModel &row = kDeviceModels[0];
    const size_t idLength = std::strlen(row.modelId);

    std::vector<uint8_t> garbageAfterZero = DescriptionOf(row);
    // With the terminator at idLength, this byte lies just behind it. The first row's id must have
    // at most ten characters, or the write would land past the twelve-byte field and the end of
    // the vector.
    garbageAfterZero[kDescriptionModelIdOffset + idLength + 1] = 'X';
    std::vector<uint8_t> differentId = DescriptionOf(row);
    // Flipping the lowest bit of the last character changes the id but keeps its length, so a
    // comparison of lengths or of leading characters alone would not notice.
    differentId[kDescriptionModelIdOffset + idLength - 1] ^= 1;
    std::vector<uint8_t> prefixOnly = Description(row.modelNumber, row.modelId, idLength - 1);
    std::vector<uint8_t> longerId = DescriptionOf(row);
    // The terminator itself is overwritten, so the description's id is now the row's id plus one
    // character. A comparison that stops at the end of the row's id would wrongly match.
    longerId[kDescriptionModelIdOffset + idLength] = 'Z';
    // Passing 12 instead of the text length copies the zero padding along with a shorter id, so
    // the field ends up the same as with strlen.
    const std::vector<uint8_t> otherRowsId = Description(row.modelNumber, kDeviceModels[1].modelId, 12);
    const std::vector<uint8_t> otherNumber = Description(kDeviceModels[1].modelNumber, row.modelId, idLength);
    const std::vector<uint8_t> truncatedLongId = Description(longId->modelNumber, longId->modelId, 12);

    struct Case {
        const char *name;
        // The cases refer to the vectors above without copying them, so those vectors must outlive
        // the table.
        const std::vector<uint8_t> &description;
        int found;
    };
    const Case cases[] = {
        {"GarbageAfterTheTerminator", garbageAfterZero, 1}, {"IdDiffers", differentId, 0},
        {"IdIsAPrefix", prefixOnly, 0},                     {"IdIsLonger", longerId, 0},
        {"AnotherRowsId", otherRowsId, 0},                  {"AnotherRowsNumber", otherNumber, 0},
        {"LongIdInTwelveBytes", truncatedLongId, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t type = 0;
        uint32_t sub = 0;
        EXPECT_EQ(LookupDeviceModel(c.description.data(), c.description.size(), &type, &sub), c.found);
    }
}

TEST(DeviceModelLookupTest, ShortOrMissingDescriptionIsUnknown) {
    const std::vector<uint8_t> d = DescriptionOf(kDeviceModels[0]);
    uint32_t type = 0;
    uint32_t sub = 0;
    // One byte short is enough to be refused, although the number and eleven id bytes are present.
    EXPECT_EQ(LookupDeviceModel(d.data(), d.size() - 1, &type, &sub), 0);
    // The size is a valid one, so only the null pointer can cause the refusal.
    EXPECT_EQ(LookupDeviceModel(nullptr, d.size(), &type, &sub), 0);
}

}  // namespace
}  // namespace kalmo
