// Loading the files that "initrd=" names: names, chunked reads, every
// failure and its message, and the handles given back.
#include <cstring>

#include "efi-stub/efi_cmdline.h"
#include "efi-stub/efi_files.h"
#include "efi_test.h"

namespace {

using efi_test::BothLayouts;
using fake::efi;
using fake::efi_calls;

// Makes file contents that show misplaced data. i * 7 alone repeats every 256 bytes, so i >> 12 is
// added to make neighbouring 4 KiB pages differ: byte 0 is seed and byte 4096 is seed + 1.
// Different seeds tell files apart.
std::vector<uint8_t> pattern(uint64_t size, uint8_t seed)
{
    std::vector<uint8_t> data(size);
    for (uint64_t i = 0; i < size; i++)
        data[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 12));
    return data;
}

// The members are public because the Failures table reaches them through a Files reference from
// inside a derived test class, where protected access would not compile.
class Files : public BothLayouts {
public:
    // Also called by hand for each row of the table tests, to rebuild the volume and image after a
    // reset. The base SetUp has to come first, since it resets the firmware that the later lines
    // fill.
    void SetUp() override
    {
        BothLayouts::SetUp();
        // The read chunk is a global that "efi=nochunk" changes, so it is put back to 1 MiB here
        // and in TearDown; otherwise one test's option would alter the reads of the next.
        efi_file_read_chunk = 0x100000;
        // 0x4000 pages are 64 MiB, the only memory offered for the files.
        fake::efi_add_region(EfiConventionalMemory, efi_test::free_base, 0x4000);
        volume = fake::efi_add_volume();
        image = fake::efi_add_loaded_image(volume, 0, 0);
    }
    void TearDown() override { efi_file_read_chunk = 0x100000; }
    void add(const std::u16string &path, uint64_t size, uint8_t seed = 1)
    {
        efi().files[path].data = pattern(size, seed);
    }
    efi_status load(const char *cmdline, uint64_t limit = 0xFFFFFFFF)
    {
        // Both results start as a value that no test expects, so a later check for 0 proves that
        // the loader wrote them.
        address = size = 0xAAAA;
        return efi_load_cmdline_files(0, image, cmdline, "initrd=", limit, &address, &size);
    }
    // Paths the stub opened, in order.
    std::vector<std::u16string> opened() { return efi().open_requests; }
    // Compares as many bytes as the fake file has. The path must be one that was added: indexing
    // with an unknown name creates an empty file, and comparing zero bytes succeeds.
    bool holds(uint64_t at, const std::u16string &path)
    {
        const std::vector<uint8_t> &data = efi().files[path].data;
        return std::memcmp(reinterpret_cast<void *>(at), data.data(), data.size()) == 0;
    }
    uint64_t volume = 0, image = 0, address = 0, size = 0;
};

// With no file named the load succeeds and sets both results to 0, without opening the volume or
// allocating pool. The word "initrd" without its equals sign names nothing, and a null command
// line counts as an empty one.
TEST_P(Files, NothingNamed)
{
    for (const char *line : {"", "quiet root=/dev/sda", "initrd"}) {
        EXPECT_EQ(load(line), EFI_SUCCESS) << line;
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(efi_load_cmdline_files(0, image, nullptr, "initrd=", ~0ull, &address, &size), EFI_SUCCESS);
    EXPECT_TRUE(efi_calls("OpenVolume").empty());
    EXPECT_TRUE(efi_calls("AllocatePool").empty());
}

// Both result pointers are checked before anything else: no firmware call is made, and the slot
// that was supplied keeps its old value.
TEST_P(Files, MissingResultSlot)
{
    add(u"a.img", 10);
    uint64_t slot = 0xAAAA;
    EXPECT_EQ(efi_load_cmdline_files(0, image, "initrd=a.img", "initrd=", ~0ull, nullptr, &slot),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_load_cmdline_files(0, image, "initrd=a.img", "initrd=", ~0ull, &slot, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(slot, 0xAAAAu);
    EXPECT_TRUE(efi().calls.empty());
}

TEST_P(Files, TwoFilesBackToBack)
{
    add(u"a.img", 5000, 1);
    add(u"b.img", 3333, 2);
    ASSERT_EQ(load("initrd=\\a.img quiet initrd=/b.img"), EFI_SUCCESS);
    EXPECT_EQ(opened(), (std::vector<std::u16string>{u"a.img", u"b.img"}));
    // 5000 + 3333 bytes. The second file starts right after the first, with no padding to a page
    // boundary. The total needs three pages, which is why the region starts 0x3000 below the top
    // of memory.
    EXPECT_EQ(size, 8333u);
    EXPECT_EQ(address % 4096, 0u);
    EXPECT_TRUE(holds(address, u"a.img"));
    EXPECT_TRUE(holds(address + 5000, u"b.img"));
    // Placed as high as the memory allows, below the limit.
    EXPECT_EQ(address, efi_test::free_base + 0x4000 * 4096 - 0x3000);
    // Every file and the root directory closed; only the region stays.
    EXPECT_EQ(fake::efi_open_file_count(), 0);
    EXPECT_TRUE(efi().pool.empty());
    EXPECT_EQ(fake::efi_console_text(), "");
}

// A name ends at a space or a line feed but not at a tab, and the option is found even inside a
// longer word. Slashes become backslashes and leading separators are dropped. In the malformed row
// 0xFF gives one U+FFFD and 0xC3 another, because the dot after it does not continue a sequence;
// the dot itself is kept.
TEST_P(Files, Names)
{
    const std::string long_name(300, 'n');
    const struct {
        const char *name;
        std::string cmdline;
        std::u16string path;
    } rows[] = {
        {"subdirectory", "initrd=boot/x.img", u"boot\\x.img"},
        {"line feed ends the name", "initrd=a.img\nmore text", u"a.img"},
        {"a tab belongs to the name", "initrd=a.img\tb c", u"a.img\tb"},
        {"inside another word", "myinitrd=a.img", u"a.img"},
        {"leading separators", "initrd=//\\a.img", u"a.img"},
        {"cut at 255 characters", "initrd=" + long_name, std::u16string(255, u'n')},
        {"UTF-8 to UTF-16", "initrd=caf\xC3\xA9/\xE2\x82\xAC.img", u"caf\u00e9\\\u20ac.img"},
        {"4-byte UTF-8 as a pair", "initrd=\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"malformed bytes as U+FFFD", "initrd=a\xFF\xC3.b", u"a\uFFFD\uFFFD.b"},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        SetUp();
        // The file exists only under the expected path, so a wrongly converted name would fail to
        // open.
        add(row.path, 100);
        EXPECT_EQ(load(row.cmdline.c_str()), EFI_SUCCESS) << row.name;
        EXPECT_EQ(opened(), std::vector<std::u16string>{row.path}) << row.name;
        EXPECT_EQ(size, 100u) << row.name;
    }
}

// The limit is 255 UTF-16 units. After 254 of them one unit is free but the pair needs two, so the
// copy stops before it rather than leave half a pair.
TEST_P(Files, PairNeverSplitAtTheLimit)
{
    // 254 characters, then one that needs a surrogate pair: 255 units.
    std::string name(254, 'x');
    name += "\xF0\x9F\x98\x80";
    // Room for 255 units and the terminator.
    char16_t out[256];
    const char *end = efi_copy_file_name(name.c_str(), out);
    EXPECT_EQ(std::u16string(out), std::u16string(254, u'x'));
    // The returned pointer marks the first byte not copied, here the start of the 4-byte
    // character.
    EXPECT_EQ(end, name.c_str() + 254);
}

// The file is 2.5 MiB, so reads of at most 1 MiB give two full chunks and a last one of 0x80000
// bytes. With "efi=nochunk" a single read asks for all of it.
TEST_P(Files, ChunkedReads)
{
    const struct {
        const char *cmdline;
        std::vector<uint64_t> reads;
    } rows[] = {
        {"initrd=big.img", {0x100000, 0x100000, 0x80000}},
        {"efi=nochunk initrd=big.img", {0x280000}},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        SetUp();
        add(u"big.img", 0x280000);
        // Has to run before the load, because it is what applies the option to the chunk size.
        efi_scan_options(row.cmdline);
        ASSERT_EQ(load(row.cmdline), EFI_SUCCESS) << row.cmdline;
        EXPECT_EQ(efi().read_requests, row.reads) << row.cmdline;
        EXPECT_TRUE(holds(address, u"big.img")) << row.cmdline;
    }
}

// Files that exist but are empty are opened and closed again, yet no pages are allocated and
// nothing is read. The results are the same as when no file is named.
TEST_P(Files, EmptyFilesLoadNothing)
{
    add(u"a.img", 0);
    add(u"b.img", 0);
    ASSERT_EQ(load("initrd=a.img initrd=b.img"), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(efi_calls("AllocatePages").empty());
    EXPECT_TRUE(efi_calls("Read").empty());
    EXPECT_EQ(fake::efi_open_file_count(), 0);
}

TEST_P(Files, FileInformationThatGrowsIsAskedForAgain)
{
    add(u"a.img", 10);
    efi().files[u"a.img"].info_grows = 2;
    ASSERT_EQ(load("initrd=a.img"), EFI_SUCCESS);
    // One size query, two attempts for which the information has grown past the buffer, and one
    // that succeeds. The empty pool below shows that the outgrown buffers were freed too.
    EXPECT_EQ(efi_calls("GetInfo").size(), 4u);
    EXPECT_EQ(size, 10u);
    EXPECT_TRUE(efi().pool.empty());
}

// Most rows break the second of three files, so the failure comes while the first is already open
// and the cleanup has something to undo. Every row must also clear both results and print exactly
// one message.
TEST_P(Files, Failures)
{
    using fake::efi_fake_file;
    const struct {
        const char *name;
        // A plain function pointer, so the lambdas capture nothing and get the fixture as an
        // argument.
        void (*arrange)(Files &);
        // The status expected from the load. It is usually the firmware's own, but a size query
        // that wrongly answers success must become EFI_DEVICE_ERROR, or the caller would take the
        // failure for a success.
        efi_status status;
        std::string console;
    } rows[] = {
        {"no file system on the device",
         [](Files &t) { t.image = fake::efi_add_loaded_image(fake::efi_alloc(16), 0, 0); },
         EFI_UNSUPPORTED, "Failed to handle fs_proto\r\n"},
        {"volume not opened", [](Files &) { efi().open_volume_fails = true; }, EFI_DEVICE_ERROR,
         "Failed to open volume\r\n"},
        {"second of three not opened", [](Files &) { efi().files.erase(u"dir\\b.img"); },
         EFI_NOT_FOUND, "Failed to open file: dir\\b.img\r\n"},
        {"size query refused",
         [](Files &) { efi().files[u"dir\\b.img"].info_size_status = EFI_UNSUPPORTED; },
         EFI_UNSUPPORTED, "Failed to get file info size\r\n"},
        {"size query answers success without a size",
         [](Files &) { efi().files[u"dir\\b.img"].info_size_status = EFI_SUCCESS; },
         EFI_DEVICE_ERROR, "Failed to get file info size\r\n"},
        {"no pool for the file information",
         [](Files &) { efi().script["AllocatePool"] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES}; },
         EFI_OUT_OF_RESOURCES, "Failed to alloc mem for file info\r\n"},
        {"file information refused",
         [](Files &) { efi().files[u"dir\\b.img"].info_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR, "Failed to get initrd info\r\n"},
        {"no pool for the handle list",
         [](Files &) { efi().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES}; },
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to alloc mem for file handle list\r\n"},
        {"no memory for the files", [](Files &) { efi().map.clear(); }, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to alloc highmem for files\r\n"},
        {"read fails",
         [](Files &) {
             // The file is 0x180000 bytes, one full chunk and a half one. Letting one read succeed
             // puts the failure in the middle of the file, after its memory was allocated.
             efi_fake_file &f = efi().files[u"dir\\b.img"];
             f.good_reads = 1;
             f.read_status = EFI_DEVICE_ERROR;
         },
         EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
        {"read brings 0 bytes before the end",
         [](Files &) {
             efi_fake_file &f = efi().files[u"dir\\b.img"];
             f.good_reads = 1;
             f.read_reports_zero = true;
         },
         EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
        {"read claims more than asked",
         [](Files &) {
             efi_fake_file &f = efi().files[u"dir\\b.img"];
             f.good_reads = 0;
             f.read_reports_more = true;
         },
         EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        SetUp();
        add(u"a.img", 0x1000);
        add(u"dir\\b.img", 0x180000);
        add(u"c.img", 0x1000);
        // Runs after the files are added, because several rows edit or remove one of them.
        row.arrange(*this);
        EXPECT_EQ(load("initrd=a.img initrd=dir/b.img initrd=c.img"), row.status) << row.name;
        EXPECT_EQ(address, 0u) << row.name;
        EXPECT_EQ(size, 0u) << row.name;
        EXPECT_EQ(fake::efi_console_text(), row.console) << row.name;
        // Everything taken is given back: files, root directory, pool,
        // and the region's pages.
        EXPECT_EQ(fake::efi_open_file_count(), 0) << row.name;
        EXPECT_TRUE(efi().pool.empty()) << row.name;
        // The loaded files' pages would show in the map as loader data, so finding no such region
        // means they were freed.
        for (const auto &d : efi().map)
            EXPECT_NE(d.Type, EfiLoaderData) << row.name;
    }
}

EFI_BOTH_LAYOUTS(Files);

} // namespace
