// List model of one host's applications for the pages. Filled by the host inventory.
#pragma once

#include <QAbstractListModel>

class AppModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit AppModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : 0;
    }
    QVariant data(const QModelIndex&, int) const override { return {}; }
};
