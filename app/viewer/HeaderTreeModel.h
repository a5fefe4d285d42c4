// The header tree as a model over the rendered lines: one node per line that is a node (the heading and the
// elements), nested by level. Nodes are numbered in display order (all nodes, collapsed children included),
// the order in which find walks them.
#pragma once

#include "HeaderLines.h"

#include <QAbstractItemModel>

#include <vector>

class HeaderTreeModel final : public QAbstractItemModel {
  public:
    explicit HeaderTreeModel(QObject* parent = nullptr);

    void SetLines(HeaderLines lines);               // takes the lines of one file
    void SetSingleNode(const std::u16string& text); // one root node, for instance a dictionary error
    void Clear();

    const HeaderLines& Lines() const { return lines; }
    int NodeCount() const { return static_cast<int>(order.size()); }
    QModelIndex IndexOfNode(int node) const;    // node number in display order; invalid when out of range
    int NodeOf(const QModelIndex& index) const; // -1 for an invalid index
    const HeaderLine* LineOf(const QModelIndex& index) const;
    QString NodeText(int node) const;
    bool NodeContains(int node, const QString& text) const; // without regard to case
    // The nodes whose lines may be the widest, each with its depth (0 for top-level nodes): at each depth
    // the few with the most characters. A header of 200,000 lines has only a few depths, so a view can
    // measure these instead of laying out every line.
    std::vector<std::pair<QModelIndex, int>> WidestCandidates() const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  private:
    void Build();

    HeaderLines lines;
    // Nodes in the order they were placed; node 0 is a virtual root over the top-level nodes.
    std::vector<int> nodeLine;   // line of each node
    std::vector<int> nodeParent; // parent node
    std::vector<int> nodeRow;    // position among the parent's children
    std::vector<int> nodeDepth;  // 0 for top-level nodes
    std::vector<int> childStart; // children of node n: children[childStart[n] .. childStart[n + 1])
    std::vector<int> children;
    std::vector<int> order;       // display order -> node
    std::vector<int> orderOfNode; // node -> display order
};
