// A small reader for what a shared object exports: its dynamic symbols, its
// SONAME and its section names.  It reads ELF32 and ELF64 of either byte
// order itself, so it works for every target without binutils for it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelp_test
{

struct DynamicSymbol
{
    std::string name;
    unsigned type = 0;    // STT_*
    unsigned binding = 0; // STB_*
    unsigned visibility = 0;
    bool defined = false; // st_shndx != SHN_UNDEF
    uint64_t size = 0;
};

class ElfFile
{
  public:
    // Reads `path`; on failure error() says why and everything else is empty.
    explicit ElfFile(const std::string& path);

    const std::string& error() const { return error_; }
    bool is64() const { return is64_; }
    unsigned fileType() const { return fileType_; } // ET_*
    const std::string& soname() const { return soname_; }
    const std::vector<std::string>& sectionNames() const { return sectionNames_; }
    const std::vector<uint64_t>& dynamicTags() const { return dynamicTags_; }
    // Dynamic symbols by name (the first one of each name).
    const std::map<std::string, DynamicSymbol>& symbols() const { return symbols_; }

    bool hasSection(const std::string& name) const;
    // The defined dynamic symbol `name`, or null.
    const DynamicSymbol* defined(const std::string& name) const;

  private:
    struct Section
    {
        std::string name;
        uint32_t type = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        uint32_t link = 0;
        uint64_t entsize = 0;
    };

    bool Parse();
    uint64_t Read(uint64_t offset, unsigned width, bool* ok) const;
    std::string StringAt(const Section& table, uint64_t offset) const;

    std::vector<unsigned char> data_;
    bool is64_ = false;
    bool bigEndian_ = false;
    unsigned fileType_ = 0;
    std::string error_;
    std::string soname_;
    std::vector<Section> sections_;
    std::vector<std::string> sectionNames_;
    std::vector<uint64_t> dynamicTags_;
    std::map<std::string, DynamicSymbol> symbols_;
};

} // namespace zelp_test
