// Device model table (the library's own product data) and the lookup by recording description.
#include "live/device_models.h"

#include <cstring>

namespace kalmo {

// Stream type, sub-type, model number, model id, stream type name, sub-type name.
const DeviceModel kDeviceModels[kDeviceModelCount] = {
    {0x1000101, 0x1030601, 0x0111, "KM-DVR04C1", "MPEG4 4CH CIF", "Desk case, one disk"},
    {0x1000101, 0x1030602, 0x0122, "KM-DVR04C2", "MPEG4 4CH CIF", "Desk case, two disks"},
    {0x1000101, 0x1030603, 0x0133, "KM-DVR04C3", "MPEG4 4CH CIF", "Rack case 1U"},
    {0x1000101, 0x1030604, 0x0144, "KM-DVR04C4", "MPEG4 4CH CIF", "Rack case 2U"},
    {0x1000102, 0x1030605, 0x0211, "KM-DVR08C1", "MPEG4 8CH CIF", "Mini case"},
    {0x1000102, 0x1030606, 0x0222, "KM-DVR08C2", "MPEG4 8CH CIF", "Vehicle unit"},
    {0x1000102, 0x1030607, 0x0233, "KM-DVR08C3", "MPEG4 8CH CIF", "Vehicle unit with GPS"},
    {0x1000102, 0x2016100, 0x0244, "KM-DVR08C4", "MPEG4 8CH CIF", "Bare board"},
    {0x1000103, 0x2016101, 0x0311, "KM-DVR16C1", "MPEG4 16CH CIF", "Bare board with alarm I/O"},
    {0x1000103, 0x2016102, 0x0322, "KM-DVR16C2", "MPEG4 16CH CIF", "Hybrid analog and network"},
    {0x1000103, 0x1030601, 0x0333, "KM-DVR16C3", "MPEG4 16CH CIF", "Desk case, one disk"},
    {0x1000103, 0x1030602, 0x0344, "KM-DVR16C4", "MPEG4 16CH CIF", "Desk case, two disks"},
    {0x1000104, 0x1030603, 0x0411, "KM-HDR04C1", "H264 4CH CIF", "Rack case 1U"},
    {0x1000104, 0x1030604, 0x0422, "KM-HDR04C2", "H264 4CH CIF", "Rack case 2U"},
    {0x1000104, 0x1030605, 0x0433, "KM-HDR04C3", "H264 4CH CIF", "Mini case"},
    {0x1000104, 0x1030606, 0x0444, "KM-HDR04C4", "H264 4CH CIF", "Vehicle unit"},
    {0x1000201, 0x1030607, 0x0511, "KM-DVR04D1", "MPEG4 4CH D1", "Vehicle unit with GPS"},
    {0x1000201, 0x2016100, 0x0522, "KM-DVR04D2", "MPEG4 4CH D1", "Bare board"},
    {0x1000201, 0x2016101, 0x0533, "KM-DVR04D3", "MPEG4 4CH D1", "Bare board with alarm I/O"},
    {0x1000201, 0x2016102, 0x0544, "KM-DVR04D4", "MPEG4 4CH D1", "Hybrid analog and network"},
    {0x1000202, 0x1030601, 0x0611, "KM-DVR08D1", "MPEG4 8CH D1", "Desk case, one disk"},
    {0x1000202, 0x1030602, 0x0622, "KM-DVR08D2", "MPEG4 8CH D1", "Desk case, two disks"},
    {0x1000202, 0x1030603, 0x0633, "KM-DVR08D3", "MPEG4 8CH D1", "Rack case 1U"},
    {0x1000202, 0x1030604, 0x0644, "KM-DVR08D4", "MPEG4 8CH D1", "Rack case 2U"},
    {0x1000203, 0x1030605, 0x0711, "KM-HDR04D1", "H264 4CH D1", "Mini case"},
    {0x1000203, 0x1030606, 0x0722, "KM-HDR04D2", "H264 4CH D1", "Vehicle unit"},
    {0x1000203, 0x1030607, 0x0733, "KM-HDR04D3", "H264 4CH D1", "Vehicle unit with GPS"},
    {0x1000203, 0x2016100, 0x0744, "KM-HDR04D4", "H264 4CH D1", "Bare board"},
    {0x1000203, 0x2016101, 0x0755, "KM-HDR04D5", "H264 4CH D1", "Bare board with alarm I/O"},
    {0x1000204, 0x2016102, 0x0811, "KM-DVR16D1", "MPEG4 16CH D1", "Hybrid analog and network"},
    {0x1000204, 0x1030601, 0x0822, "KM-DVR16D2", "MPEG4 16CH D1", "Desk case, one disk"},
    {0x1000204, 0x1030602, 0x0833, "KM-DVR16D3", "MPEG4 16CH D1", "Desk case, two disks"},
    {0x1000204, 0x1030603, 0x0844, "KM-DVR16D4", "MPEG4 16CH D1", "Rack case 1U"},
    {0x1000205, 0x1030604, 0x0911, "KM-HDR08D1", "H264 8CH D1", "Rack case 2U"},
    {0x1000205, 0x1030605, 0x0922, "KM-HDR08D2", "H264 8CH D1", "Mini case"},
    {0x1000205, 0x1030606, 0x0933, "KM-HDR08D3", "H264 8CH D1", "Vehicle unit"},
    {0x1000205, 0x1030607, 0x0944, "KM-HDR08D4", "H264 8CH D1", "Vehicle unit with GPS"},
    {0x1000206, 0x2016100, 0x0A11, "KM-HDR16D1", "H264 16CH D1", "Bare board"},
    {0x1000206, 0x2016101, 0x0A22, "KM-HDR16D2", "H264 16CH D1", "Bare board with alarm I/O"},
    {0x1000206, 0x2016102, 0x0A33, "KM-HDR16D3", "H264 16CH D1", "Hybrid analog and network"},
    {0x1000206, 0x1030601, 0x0A44, "KM-HDR16D4", "H264 16CH D1", "Desk case, one disk"},
    {0x1000207, 0x1030602, 0x0B11, "KM-HDV04H1", "H264 4CH 720P", "Desk case, two disks"},
    {0x1000207, 0x1030603, 0x0B22, "KM-HDV04H2", "H264 4CH 720P", "Rack case 1U"},
    {0x1000207, 0x1030604, 0x0B33, "KM-HDV04H3", "H264 4CH 720P", "Rack case 2U"},
    {0x1000207, 0x1030605, 0x0B44, "KM-HDV04H4", "H264 4CH 720P", "Mini case"},
    {0x1000208, 0x1030606, 0x0C11, "KM-DVR02D1", "MPEG4 2CH D1", "Vehicle unit"},
    {0x1000208, 0x1030607, 0x0C22, "KM-DVR02D2", "MPEG4 2CH D1", "Vehicle unit with GPS"},
    {0x1000208, 0x2016100, 0x0C33, "KM-DVR02D3", "MPEG4 2CH D1", "Bare board"},
    {0x1000209, 0x2016101, 0x0D11, "KM-HDV08H1", "H264 8CH 720P", "Bare board with alarm I/O"},
    {0x1000209, 0x2016102, 0x0D22, "KM-HDV08H2", "H264 8CH 720P", "Hybrid analog and network"},
    {0x1000209, 0x1030601, 0x0D33, "KM-HDV08H3", "H264 8CH 720P", "Desk case, one disk"},
    {0x1000209, 0x1030602, 0x0D44, "KM-HDV08H4", "H264 8CH 720P", "Desk case, two disks"},
    {0x1000301, 0x1030603, 0x0E11, "KM-CAM01V1", "MPEG4 1CH VGA", "Rack case 1U"},
    {0x1000301, 0x1030604, 0x0E22, "KM-CAM01V2", "MPEG4 1CH VGA", "Rack case 2U"},
    {0x1000301, 0x1030605, 0x0E33, "KM-CAM01V3-OUTDOOR", "MPEG4 1CH VGA", "Mini case"},
};

// Finds the device model named in a recording's description and gives its stream type and
// sub-type. Both the model number and the model id must match one row. Returns 1 on a match and 0
// otherwise; on 0 the outputs are not written, so the caller's earlier values remain. Either
// output pointer may be null when that value is not wanted.
int LookupDeviceModel(const uint8_t *description, size_t length, uint32_t *streamType, uint32_t *subType) {
    // The single length test guards both reads below. It covers the two bytes of the model number
    // only while they lie before the end of the id field, so keep that order if the offsets
    // change.
    if (description == nullptr || length < kDescriptionModelIdOffset + kDescriptionModelIdBytes) return 0;
    // The number is stored low byte first: the bytes 0x11 0x01 give 0x0111, the row of KM-DVR04C1.
    // Putting it together byte by byte works at any alignment and on any host byte order.
    const uint32_t number = static_cast<uint32_t>(description[kDescriptionModelNumberOffset]) |
                            (static_cast<uint32_t>(description[kDescriptionModelNumberOffset + 1]) << 8);
    // The id field need not end in a zero byte, so it must be read with a bounded compare, never
    // as an ordinary C string.
    const char *id = reinterpret_cast<const char *>(description + kDescriptionModelIdOffset);
    // The search runs in table order and the first matching row wins, so a new row that repeats an
    // existing number and id would never be found.
    for (const DeviceModel &row : kDeviceModels) {
        // The number is compared first, and the text only when it agrees. strncmp stops at a zero
        // byte found in both strings, so what follows the end of a short id in the field is
        // ignored. Padding with spaces would not match, because the table's id ends where the
        // field still has a character. A table id longer than the field is compared only over the
        // field's length. Number 0x0111 with the text KM-DVR04C2 matches no row, since that id
        // belongs to 0x0122.
        if (row.modelNumber != number || std::strncmp(row.modelId, id, kDescriptionModelIdBytes) != 0) continue;
        if (streamType != nullptr) *streamType = row.streamType;
        if (subType != nullptr) *subType = row.subType;
        return 1;
    }
    // Reached when no row has both the number and the id. The caller gets the same 0 as for a null
    // or too short description and cannot tell these cases apart.
    return 0;
}

}  // namespace kalmo
