/*
 * Loads a whole ELF file into memory and extracts its section names, dynamic symbols, dynamic tags
 * and SONAME once, so that later queries only look at stored results. The constructor reads the
 * bytes and hands over to Parse, which must settle the class and byte order first because the
 * field offsets and Read depend on them. Section headers come next, then their names, and last the
 * tables that refer to other sections by index. Numbers pass through Read, which checks bounds and
 * reports failure through a flag that Parse tests at intervals.
 */
#include "elf_file.h"

#include <elf.h>

#include <fstream>
#include <iterator>

namespace zelp_test
{

ElfFile::ElfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error_ = "cannot open " + path;
        return;
    }
    data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!Parse())
    {
        // Parse words its own message for header problems; its other failures leave error_ empty
        // and get this general one.
        if (error_.empty())
        {
            error_ = "truncated or malformed ELF file " + path;
        }
        // Parse fills these containers as it goes, so a failure halfway would otherwise leave a
        // partial list that looks complete.
        symbols_.clear();
        sections_.clear();
        sectionNames_.clear();
        dynamicTags_.clear();
        soname_.clear();
    }
}

bool ElfFile::hasSection(const std::string& name) const
{
    for (const std::string& section : sectionNames_)
    {
        if (section == name)
        {
            return true;
        }
    }
    return false;
}

// Gives null both for an unknown name and for one the library merely imports. The pointer leads
// into symbols_, so it is valid only as long as this object.
const DynamicSymbol* ElfFile::defined(const std::string& name) const
{
    const auto it = symbols_.find(name);
    return it != symbols_.end() && it->second.defined ? &it->second : nullptr;
}

uint64_t ElfFile::Read(uint64_t offset, unsigned width, bool* ok) const
{
    // Testing the offset first keeps the subtraction from wrapping, which a sum of offset and
    // width could do for a huge offset. The flag is only ever cleared here, never set, so a run of
    // reads can share one flag and be checked once at the end.
    if (offset > data_.size() || data_.size() - offset < width)
    {
        *ok = false;
        return 0;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
    {
        // For the bytes 12 34 (hex) and width 2, little-endian shifts of 0 and 8 give 0x3412,
        // while big-endian shifts of 8 and 0 give 0x1234.
        const unsigned shift = bigEndian_ ? (width - 1 - i) * 8 : i * 8;
        value |= static_cast<uint64_t>(data_[offset + i]) << shift;
    }
    return value;
}

// A name without a terminating zero is cut at the end of the table or of the file, whichever comes
// first.
std::string ElfFile::StringAt(const Section& table, uint64_t offset) const
{
    std::string text;
    for (uint64_t at = table.offset + offset; at < table.offset + table.size && at < data_.size();
         ++at)
    {
        if (data_[at] == 0)
        {
            return text;
        }
        text.push_back(static_cast<char>(data_[at]));
    }
    return text;
}

bool ElfFile::Parse()
{
    if (data_.size() < EI_NIDENT || data_[EI_MAG0] != ELFMAG0 || data_[EI_MAG1] != ELFMAG1 ||
        data_[EI_MAG2] != ELFMAG2 || data_[EI_MAG3] != ELFMAG3)
    {
        error_ = "not an ELF file";
        return false;
    }
    if (data_[EI_CLASS] != ELFCLASS32 && data_[EI_CLASS] != ELFCLASS64)
    {
        error_ = "unknown ELF class";
        return false;
    }
    if (data_[EI_DATA] != ELFDATA2LSB && data_[EI_DATA] != ELFDATA2MSB)
    {
        error_ = "unknown ELF byte order";
        return false;
    }
    is64_ = data_[EI_CLASS] == ELFCLASS64;
    bigEndian_ = data_[EI_DATA] == ELFDATA2MSB;
    const unsigned word = is64_ ? 8 : 4; // addresses, offsets and xwords

    bool ok = true;
    fileType_ = static_cast<unsigned>(Read(16, 2, &ok));
    // Section header table: e_shoff, e_shentsize, e_shnum, e_shstrndx.
    const uint64_t shoff = Read(is64_ ? 0x28 : 0x20, word, &ok);
    const uint64_t shentsize = Read(is64_ ? 0x3A : 0x2E, 2, &ok);
    const uint64_t shnum = Read(is64_ ? 0x3C : 0x30, 2, &ok);
    const uint64_t shstrndx = Read(is64_ ? 0x3E : 0x32, 2, &ok);
    // A zero entry size would make the loop below read the same header again for each index.
    if (!ok || shoff == 0 || shnum == 0 || shentsize == 0)
    {
        error_ = "no section header table";
        return false;
    }
    for (uint64_t i = 0; i < shnum; ++i)
    {
        const uint64_t at = shoff + i * shentsize;
        Section section;
        section.type = static_cast<uint32_t>(Read(at + 4, 4, &ok));
        if (is64_)
        {
            section.offset = Read(at + 0x18, 8, &ok);
            section.size = Read(at + 0x20, 8, &ok);
            section.link = static_cast<uint32_t>(Read(at + 0x28, 4, &ok));
            section.entsize = Read(at + 0x38, 8, &ok);
        }
        else
        {
            section.offset = Read(at + 0x10, 4, &ok);
            section.size = Read(at + 0x14, 4, &ok);
            section.link = static_cast<uint32_t>(Read(at + 0x18, 4, &ok));
            section.entsize = Read(at + 0x24, 4, &ok);
        }
        // sh_name is an offset into a string table whose own header may come later in this loop,
        // so the offset is parked here as decimal text until all headers are in.
        section.name = std::to_string(Read(at, 4, &ok)); // resolved below
        sections_.push_back(section);
    }
    if (!ok || shstrndx >= sections_.size())
    {
        return false;
    }
    for (Section& section : sections_)
    {
        // The string table's own name is replaced in this loop too, which does no harm because
        // StringAt uses only its offset and size.
        section.name = StringAt(sections_[shstrndx], std::stoull(section.name));
        sectionNames_.push_back(section.name);
    }

    for (const Section& section : sections_)
    {
        if (section.type == SHT_DYNSYM)
        {
            // The link is the index of the string table for these names. An entry size of zero
            // would keep the loop below from advancing.
            if (section.link >= sections_.size() || section.entsize == 0)
            {
                return false;
            }
            const Section& strings = sections_[section.link];
            // Entry 0 of a symbol table is the reserved null symbol, so reading starts one entry
            // in. With a size of 72 and entries of 24 bytes, the symbols at 24 and 48 are read.
            for (uint64_t at = section.offset + section.entsize;
                 at + section.entsize <= section.offset + section.size; at += section.entsize)
            {
                DynamicSymbol symbol;
                uint64_t info;
                uint64_t other;
                uint64_t shndx;
                const uint64_t nameOffset = Read(at, 4, &ok);
                // The two classes order the fields differently: ELF64 puts info, other and section
                // index before the size, ELF32 after it.
                if (is64_)
                {
                    info = Read(at + 4, 1, &ok);
                    other = Read(at + 5, 1, &ok);
                    shndx = Read(at + 6, 2, &ok);
                    symbol.size = Read(at + 16, 8, &ok);
                }
                else
                {
                    symbol.size = Read(at + 8, 4, &ok);
                    info = Read(at + 12, 1, &ok);
                    other = Read(at + 13, 1, &ok);
                    shndx = Read(at + 14, 2, &ok);
                }
                if (!ok)
                {
                    return false;
                }
                symbol.name = StringAt(strings, nameOffset);
                // The info byte packs two fields: 0x12 gives type 2 (STT_FUNC) and binding 1
                // (STB_GLOBAL).
                symbol.type = static_cast<unsigned>(info & 0xF);
                symbol.binding = static_cast<unsigned>(info >> 4);
                symbol.visibility = static_cast<unsigned>(other & 0x3);
                symbol.defined = shndx != SHN_UNDEF;
                // emplace leaves an existing entry alone, which is what keeps the first symbol of
                // each name.
                symbols_.emplace(symbol.name, symbol);
            }
        }
        else if (section.type == SHT_DYNAMIC)
        {
            if (section.link >= sections_.size())
            {
                return false;
            }
            const Section& strings = sections_[section.link];
            // Each entry is a tag and a value of one word each: 16 bytes in ELF64, 8 in ELF32.
            for (uint64_t at = section.offset; at + 2 * word <= section.offset + section.size;
                 at += 2 * word)
            {
                const uint64_t tag = Read(at, word, &ok);
                const uint64_t value = Read(at + word, word, &ok);
                if (!ok)
                {
                    return false;
                }
                // DT_NULL ends the list even when the section has room after it, and is not stored
                // itself.
                if (tag == DT_NULL)
                {
                    break;
                }
                dynamicTags_.push_back(tag);
                if (tag == DT_SONAME)
                {
                    soname_ = StringAt(strings, value);
                }
            }
        }
    }
    return ok;
}

} // namespace zelp_test
