/*
 * Turns a flat list of header lines into a Qt tree model. Build numbers the node lines from 1 in
 * line order, with 0 as an invisible root, and picks each node's parent from its level and the
 * levels before it. It then derives depths, each parent's range in one flat children array, each
 * node's row, and a depth-first display order. Model indexes carry the internal node number as
 * their id, while IndexOfNode, NodeOf, NodeText and NodeContains use a position in display order;
 * order and orderOfNode convert between the two. SetLines rebuilds everything inside a model
 * reset.
 */
#include "HeaderTreeModel.h"

#include <algorithm>

namespace {

// Levels are clamped to 0..1022, so slot level + 1 of lastAtLevel (1024 slots) stays in range.
constexpr int MaxLevel = 1022;

int ClampedLevel(int level) {
    return std::clamp(level, 0, MaxLevel);
}

} // namespace

HeaderTreeModel::HeaderTreeModel(QObject* parent) : QAbstractItemModel(parent) {
    // Built from the empty list, so the arrays hold the root and queries work before the first
    // SetLines.
    Build();
}

void HeaderTreeModel::SetLines(HeaderLines newLines) {
    beginResetModel();
    lines = std::move(newLines);
    Build();
    endResetModel();
}

void HeaderTreeModel::SetSingleNode(const std::u16string& text) {
    HeaderLine line;
    line.text = text;
    SetLines(HeaderLines{line});
}

void HeaderTreeModel::Clear() {
    SetLines({});
}

// Places the nodes as the header is read: the heading is the first root node; an element one level deeper
// than the one before becomes the last child of the last node seen one level up; an element back at a
// shallower level follows the last node of that level; an element at the same level follows the node before.
void HeaderTreeModel::Build() {
    // Slot 0 is the root: it has no line and no parent.
    nodeLine.assign(1, -1);
    nodeParent.assign(1, -1);
    std::vector<int> lastAtLevel(MaxLevel + 2, 0); // slot L + 1: last node placed at level L; 0 = none
    int lastAdded = 0;
    bool headingPlaced = false;
    int previousLevel = 0;
    bool first = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].isNode) continue;
        const int node = static_cast<int>(nodeLine.size());
        nodeLine.push_back(static_cast<int>(i));
        // The first node line is the heading, and it goes under the root whatever its level.
        if (!headingPlaced) {
            headingPlaced = true;
            nodeParent.push_back(0);
            continue;
        }
        const int level = ClampedLevel(lines[i].level);
        // The first element takes its own level as the previous one, so it falls in the same-level
        // case, with lastAdded 0, under the root.
        if (first) {
            previousLevel = level;
            first = false;
        }
        // Worked example for levels 0, 1, 1, 0 as A, B, C, D: A goes under the root; B is deeper
        // and goes under lastAtLevel[1] = A; C is at the same level and goes under B's parent A; D
        // is shallower and goes under the parent of lastAtLevel[1] = A, which is the root.
        int parent = 0;
        if (level > previousLevel) {
            // Deeper: the parent is the last node recorded one level up, slot (level - 1) + 1, or
            // the root if there is none. This node is not recorded at its own level, but it
            // becomes lastAdded.
            parent = lastAtLevel[level];
            lastAdded = node;
        } else if (level < previousLevel) {
            // Shallower: the node takes the parent of the last node recorded at its own level, or
            // the root if there is none.
            const int sibling = lastAtLevel[level + 1];
            parent = sibling ? nodeParent[sibling] : 0;
            lastAtLevel[level + 1] = node;
            lastAdded = node;
        } else {
            // Same level: the node shares the parent of lastAdded, the last node placed after a
            // level change.
            parent = lastAdded ? nodeParent[lastAdded] : 0;
            lastAtLevel[level + 1] = node;
        }
        nodeParent.push_back(parent);
        previousLevel = level;
    }

    // A parent is always placed before its children.
    nodeDepth.assign(nodeLine.size(), 0);
    // Root-level nodes get depth 0 and each child one more than its parent: A, B, C, D above give
    // 0, 1, 1, 0.
    for (std::size_t n = 1; n < nodeLine.size(); ++n)
        nodeDepth[n] = nodeParent[n] > 0 ? nodeDepth[static_cast<std::size_t>(nodeParent[n])] + 1 : 0;

    // Children lists; nodes were numbered in placing order, so each list comes out in that order.
    const int count = static_cast<int>(nodeLine.size());
    childStart.assign(count + 1, 0);
    // Counting sort: each parent's child count goes to slot parent + 1, and the prefix sums then
    // make childStart[p] to childStart[p + 1] the range of p's children. In the example, parents
    // 0, 1, 1, 0 give 0, 2, 4, 4, 4, 4.
    for (int n = 1; n < count; ++n) ++childStart[nodeParent[n] + 1];
    for (int n = 0; n < count; ++n) childStart[n + 1] += childStart[n];
    children.assign(std::max(count - 1, 0), 0);
    nodeRow.assign(count, 0);
    std::vector<int> filled(childStart.begin(), childStart.end() - 1);
    for (int n = 1; n < count; ++n) {
        const int parent = nodeParent[n];
        // The row is the fill position within the parent's range, so siblings get rows 0, 1, 2 in
        // node order.
        nodeRow[n] = filled[parent] - childStart[parent];
        children[filled[parent]++] = n;
    }

    // Display order: depth first, children in order.
    order.clear();
    order.reserve(count - 1);
    orderOfNode.assign(count, -1);
    std::vector<int> stack;
    // Children are pushed last first, so the first child pops first, giving pre-order; the root
    // itself is not in order.
    for (int c = childStart[1] - 1; c >= childStart[0]; --c) stack.push_back(children[c]);
    while (!stack.empty()) {
        const int n = stack.back();
        stack.pop_back();
        orderOfNode[n] = static_cast<int>(order.size());
        order.push_back(n);
        for (int c = childStart[n + 1] - 1; c >= childStart[n]; --c) stack.push_back(children[c]);
    }
}

QModelIndex HeaderTreeModel::IndexOfNode(int node) const {
    if (node < 0 || node >= NodeCount()) return {};
    // node is a display position, and order turns it into the internal number the index carries.
    const int n = order[node];
    return createIndex(nodeRow[n], 0, quintptr(n));
}

int HeaderTreeModel::NodeOf(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return -1;
    // internalId is an internal node number, and orderOfNode maps it back to a display position.
    return orderOfNode[static_cast<int>(index.internalId())];
}

const HeaderLine* HeaderTreeModel::LineOf(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return nullptr;
    return &lines[nodeLine[static_cast<int>(index.internalId())]];
}

QString HeaderTreeModel::NodeText(int node) const {
    if (node < 0 || node >= NodeCount()) return {};
    return QString::fromStdU16String(lines[nodeLine[order[node]]].text);
}

bool HeaderTreeModel::NodeContains(int node, const QString& text) const {
    if (node < 0 || node >= NodeCount()) return false;
    // Case-insensitive match against the node's own line only.
    return QStringView(lines[nodeLine[order[node]]].text).contains(text, Qt::CaseInsensitive);
}

std::vector<std::pair<QModelIndex, int>> HeaderTreeModel::WidestCandidates() const {
    constexpr std::size_t PerDepth = 4;
    // For each depth, its longest lines' nodes, longest first.
    std::vector<std::vector<int>> longest;
    const auto length = [this](int n) { return lines[static_cast<std::size_t>(nodeLine[n])].text.size(); };
    for (int n = 1; n < static_cast<int>(nodeLine.size()); ++n) {
        const auto depth = static_cast<std::size_t>(nodeDepth[n]);
        if (depth >= longest.size()) longest.resize(depth + 1);
        std::vector<int>& best = longest[depth];
        // If the list is full and its shortest entry is at least as long, the node is skipped, so
        // among equal lengths the earlier node stays.
        if (best.size() == PerDepth && length(best.back()) >= length(n)) continue;
        auto at =
            std::find_if(best.begin(), best.end(), [&](int other) { return length(other) < length(n); });
        best.insert(at, n);
        if (best.size() > PerDepth) best.pop_back();
    }
    std::vector<std::pair<QModelIndex, int>> candidates;
    for (std::size_t depth = 0; depth < longest.size(); ++depth)
        for (int n : longest[depth])
            candidates.emplace_back(createIndex(nodeRow[n], 0, quintptr(n)), static_cast<int>(depth));
    return candidates;
}

QModelIndex HeaderTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    // An invalid parent means the root, node 0.
    const int p = parent.isValid() ? static_cast<int>(parent.internalId()) : 0;
    if (row >= childStart[p + 1] - childStart[p]) return {};
    return createIndex(row, 0, quintptr(children[childStart[p] + row]));
}

QModelIndex HeaderTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    const int p = nodeParent[static_cast<int>(child.internalId())];
    // The root, node 0, is shown as the invalid index.
    if (p <= 0) return {};
    return createIndex(nodeRow[p], 0, quintptr(p));
}

int HeaderTreeModel::rowCount(const QModelIndex& parent) const {
    // Only column 0 has children.
    if (parent.column() > 0) return 0;
    const int p = parent.isValid() ? static_cast<int>(parent.internalId()) : 0;
    return childStart[p + 1] - childStart[p];
}

int HeaderTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant HeaderTreeModel::data(const QModelIndex& index, int role) const {
    // Only the display role has data; every other role gets an empty QVariant.
    if (role != Qt::DisplayRole) return {};
    const HeaderLine* line = LineOf(index);
    return line ? QVariant(QString::fromStdU16String(line->text)) : QVariant();
}
