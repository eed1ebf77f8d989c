// The module's control panel resources as the built DLL carries them: the
// dialog template control by control, and the two bitmaps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/TestSupport.h"

using namespace kelvane_test;

namespace {

// Loads the shipped DLL as plain data and compares its dialog and bitmap resources with fixed
// expectations. The dialog test walks the template once from front to back, so each field must be
// read in its stored order, even those whose value is not compared. One read position is shared by
// all reads, and a failed read leaves a lasting mark that the test checks between sections. The
// bitmap test needs only the header and the total size.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE; // every control is a visible child

struct ExpectedControl {
    // 0xFFFF marks a control without an identifier of its own. Two entries share it, so it cannot
    // serve as a lookup key.
    WORD id;
    const char* className;
    std::string text; // "#n" for a resource ordinal
    // Holds the style without kChild, which the test adds before comparing for exact equality.
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
};

// Entries stand in template order, because the test pairs them with the stored controls by
// position. The two SS_BITMAP entries refer to bitmaps 102 and 104, whose sizes the second test
// checks.
const ExpectedControl kControls[] = {
    { IDOK, "button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 234, 202, 50, 14 },
    { 1004, "static",
      "ASIO Technology by Steinberg Media Technologies GmbH\n"
      "Kelvane Pro driver software Copyright (C) 2026 Ostrel. All rights reserved.",
      SS_CENTER | WS_GROUP, 0, 7, 147, 277, 21 },
    { 1013, "button", "Modeless Control Panel ",
      BS_AUTOCHECKBOX | BS_LEFTTEXT | BS_RIGHT | WS_TABSTOP, 0, 7, 39, 274, 9 },
    { 1015, "button", "Automatically open Control Panel when driver is opened ",
      BS_AUTOCHECKBOX | BS_LEFTTEXT | BS_RIGHT | WS_TABSTOP, 0, 7, 53, 274, 9 },
    { 1016, "static", "Kelvane Pro ASIO", SS_CENTER | SS_CENTERIMAGE | WS_GROUP, 0, 7, 174, 277,
      12 },
    { 0xFFFF, "static", "#102", SS_BITMAP, WS_EX_CLIENTEDGE, 7, 196, 59, 20 },
    { 0xFFFF, "static", "#104", SS_BITMAP, 0, 7, 78, 278, 53 },
    { 1018, "combobox", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 244, 21, 39, 400 },
    { 1021, "static", "Preferred ASIO Buffer Size", SS_RIGHT | WS_GROUP, 0, 97, 23, 144, 9 },
    { 1022, "button", "Write a diagnostic log", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 80, 204, 140, 10 },
    { 1023, "button", "Extra output buffer", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 80, 191, 140, 10 },
};

// Reads a dialog template (DLGTEMPLATEEX), bounds-checked: a short or
// malformed resource fails the reading instead of running past it.
class TemplateReader {
public:
    TemplateReader(const BYTE* data, DWORD size) : m_data(data), m_size(size) {}
    bool ok() const { return m_ok; }

    // A read that would pass the end returns zero, leaves the position alone and clears m_ok,
    // which nothing sets again. Callers can therefore read several fields and check ok() once.
    template <typename T> T Read()
    {
        T value{};
        if (m_pos + sizeof(T) > m_size) {
            m_ok = false;
            return value;
        }
        // Copying avoids an unaligned access, since fields after a text or a single byte can start
        // at any offset.
        memcpy(&value, m_data + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return value;
    }

    // A zero-terminated UTF-16 text (ASCII here), or an ordinal as "#n".
    std::string TextOrOrdinal()
    {
        WORD first = Read<WORD>();
        if (first == 0xFFFF) {
            char ordinal[8];
            // The longest result, "#65535", takes seven bytes with its terminator and so fits.
            snprintf(ordinal, sizeof(ordinal), "#%u", static_cast<unsigned>(Read<WORD>()));
            return ordinal;
        }
        return TextFrom(first);
    }

    // For fields that have no ordinal form, here the title and the font face; a leading 0xFFFF
    // gets no special meaning.
    std::string Text() { return TextFrom(Read<WORD>()); }

    // Rounds the offset from the template's start up to a multiple of four: 26 becomes 28, and 28
    // stays.
    void AlignDword() { m_pos = (m_pos + 3) & ~size_t(3); }
    // Moves without a bounds check; a position past the end is noticed by the next Read.
    void Skip(size_t bytes) { m_pos += bytes; }

private:
    std::string TextFrom(WORD ch)
    {
        std::string text;
        // A failed read ends the loop as well, so a text without terminator cannot run on.
        while (m_ok && ch != 0) {
            text += static_cast<char>(ch);
            ch = Read<WORD>();
        }
        return text;
    }

    const BYTE* m_data;
    DWORD m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

// Brings both stored forms of a class name to one spelling. Windows ignores case in class names,
// so "Button" and "button" must compare equal.
std::string ClassName(const std::string& raw)
{
    // Predefined classes may be stored as ordinals.
    if (raw == "#128")
        return "button";
    if (raw == "#130")
        return "static";
    if (raw == "#133")
        return "combobox";
    std::string lower;
    for (char c : raw)
        lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Sets size only when the resource is found, so callers start it at zero. The pointer refers to
// the loaded module and is valid only until FreeLibrary.
const BYTE* FindResourceData(HMODULE module, LPCSTR name, LPCSTR type, DWORD* size)
{
    HRSRC info = FindResourceA(module, name, type);
    if (!info)
        return nullptr;
    HGLOBAL data = LoadResource(module, info);
    *size = SizeofResource(module, info);
    return data ? static_cast<const BYTE*>(LockResource(data)) : nullptr;
}

class PanelResources : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(m_module, nullptr) << ShippedDllPath(); }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when there is no module to free.
        if (m_module)
            FreeLibrary(m_module);
    }
    // Loading as a data file maps the DLL without running its entry point or resolving its
    // imports.
    HMODULE m_module = LoadLibraryExA(ShippedDllPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
};

TEST_F(PanelResources, DialogTemplateHoldsEveryControlInOrder)
{
    DWORD size = 0;
    const BYTE* data = FindResourceData(m_module, MAKEINTRESOURCEA(101), RT_DIALOG, &size);
    ASSERT_NE(data, nullptr);
    TemplateReader t(data, size);

    EXPECT_EQ(t.Read<WORD>(), 1);      // dlgVer
    EXPECT_EQ(t.Read<WORD>(), 0xFFFF); // extended template
    t.Read<DWORD>();                   // help id
    EXPECT_EQ(t.Read<DWORD>(), DWORD(WS_EX_STATICEDGE));
    DWORD style = t.Read<DWORD>();
    // DS_SETFONT is what makes the point size, weight, italic, character set and face fields
    // follow the title.
    EXPECT_EQ(style, DWORD(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
    WORD count = t.Read<WORD>();
    ASSERT_EQ(count, sizeof(kControls) / sizeof(kControls[0]));
    // A braced list is evaluated from left to right, so the four reads are sure to yield x, y,
    // width and height in that order.
    const short frame[4] = { t.Read<short>(), t.Read<short>(), t.Read<short>(), t.Read<short>() };
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], 0);
    EXPECT_EQ(frame[2], 291);
    EXPECT_EQ(frame[3], 223);
    EXPECT_EQ(t.TextOrOrdinal(), ""); // no menu
    EXPECT_EQ(t.TextOrOrdinal(), ""); // the standard dialog class
    EXPECT_EQ(t.Text(), "Dialog");
    EXPECT_EQ(t.Read<WORD>(), 9);   // points
    EXPECT_EQ(t.Read<WORD>(), 400); // normal weight
    EXPECT_EQ(t.Read<BYTE>(), 0);   // not italic
    t.Read<BYTE>();                 // character set
    EXPECT_EQ(t.Text(), "Microsoft Sans Serif");
    ASSERT_TRUE(t.ok());

    for (const ExpectedControl& want : kControls) {
        SCOPED_TRACE(want.id == 0xFFFF ? want.text : std::to_string(want.id));
        // Each control record starts on a DWORD boundary, while the texts and creation data before
        // it can end anywhere.
        t.AlignDword();
        t.Read<DWORD>(); // help id
        EXPECT_EQ(t.Read<DWORD>(), want.exStyle);
        EXPECT_EQ(t.Read<DWORD>(), want.style | kChild);
        EXPECT_EQ(t.Read<short>(), want.x);
        EXPECT_EQ(t.Read<short>(), want.y);
        EXPECT_EQ(t.Read<short>(), want.cx);
        EXPECT_EQ(t.Read<short>(), want.cy);
        // The extended template stores the identifier as a DWORD; only its low word is compared.
        EXPECT_EQ(t.Read<DWORD>() & 0xFFFF, want.id);
        EXPECT_EQ(ClassName(t.TextOrOrdinal()), want.className);
        EXPECT_EQ(t.TextOrOrdinal(), want.text);
        // The count excludes its own two bytes, so skipping starts right behind it.
        t.Skip(t.Read<WORD>()); // creation data
        ASSERT_TRUE(t.ok());
    }
}

TEST_F(PanelResources, BitmapsHaveTheirSizesAndDepth)
{
    const struct {
        WORD id;
        LONG width, height;
    } bitmaps[] = { { 102, 100, 34 }, { 104, 486, 100 } };
    for (const auto& b : bitmaps) {
        SCOPED_TRACE(b.id);
        DWORD size = 0;
        const BYTE* data = FindResourceData(m_module, MAKEINTRESOURCEA(b.id), RT_BITMAP, &size);
        ASSERT_NE(data, nullptr);
        ASSERT_GE(size, sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER header;
        memcpy(&header, data, sizeof(header));
        EXPECT_EQ(header.biWidth, b.width);
        EXPECT_EQ(abs(header.biHeight), b.height);
        EXPECT_EQ(header.biBitCount, 24);
        EXPECT_EQ(header.biCompression, DWORD(BI_RGB));
        // Rows are padded to four bytes: 486 pixels take 1458 bytes, stored as 1460. With a
        // 40-byte header, bitmap 104 needs at least 40 + 1460 * 100 = 146040 bytes.
        DWORD stride = (b.width * 3 + 3) & ~3u;
        EXPECT_GE(size, header.biSize + stride * b.height);
    }
}

} // namespace
