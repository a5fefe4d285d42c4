// Where the viewer gets the rendered header of a file from. Qt-free, so that the loading and rendering of a
// DICOM file stays with the library and the header renderer; the window only shows the result.
#pragma once

#include "HeaderLines.h"
#include "HexDump.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct RenderedFile {
    std::u16string fileName;               // the file as parsed (for a deflated data set: its inflated copy)
    std::u16string shownName;              // the name the user opened, for the caption
    HeaderLines lines;                     // title lines, heading and one line per element
    std::vector<HexElementPlace> places;   // the element table as the hex dump needs it
    std::shared_ptr<const void> keepAlive; // what must live while the file is shown (parsed object, copies)
};

// Called now and then during a long render with the index of the element in hand and the element count.
using RenderProgress = std::function<void(int index, int count)>;

class HeaderSource {
  public:
    virtual ~HeaderSource() = default;
    // Loads the data dictionary; on failure `error` tells why (it becomes the tree's only node).
    virtual bool LoadDictionary(std::u16string& error) = 0;
    // Parses and renders a file that exists. Nothing when the file holds no DICOM header.
    virtual std::optional<RenderedFile> Render(const std::u16string& fileName, bool fullScan,
                                               const RenderProgress& progress) = 0;
    // Whether the headers rendered from now on name private elements from the private dictionary.
    virtual void SetPrivateNames(bool shown) { (void)shown; }
};

// The source the program uses.
std::unique_ptr<HeaderSource> MakeHeaderSource();
