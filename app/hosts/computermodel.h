// List model of the host records for the pages. Filled by the host inventory.
#pragma once

#include <QAbstractListModel>

class ComputerModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit ComputerModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : 0;
    }
    QVariant data(const QModelIndex&, int) const override { return {}; }
};
