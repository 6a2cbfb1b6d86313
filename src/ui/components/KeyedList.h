#pragma once
// Keeps one widget per item of a list, by key, inside a box layout: widgets of
// keys that are gone are deleted (later, never inside their own signal),
// widgets for new keys are created, survivors are moved into list order and
// handed their fresh item. A survivor is never rebuilt, so whatever the person
// has typed into it stays.
//
//   KeyedList<DeviceRowCardView> cards(columnLayout, 1);  // after a header
//   cards.reconcile(devices,
//       [](const PairedDevice& d) { return d.id; },
//       [&](const PairedDevice& d) { return new DeviceRowCardView(...); },
//       [](DeviceRowCardView* card, const PairedDevice& d) { card->setDevice(d); });
#include <QtCore/QPointer>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QWidget>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvane::ui {

template <typename Widget, typename Key = std::string>
class KeyedList {
 public:
  // The widgets occupy the layout from index `first` on.
  explicit KeyedList(QBoxLayout* layout, int first = 0) : layout_(layout), first_(first) {}

  template <typename Item, typename KeyOf, typename Create, typename Update>
  void reconcile(const std::vector<Item>& items, KeyOf keyOf, Create create, Update update) {
    std::vector<Key> order;
    std::set<Key> wanted;
    order.reserve(items.size());
    for (const auto& item : items) {
      Key key = keyOf(item);
      // A key that occurs twice gets one widget, at its first place.
      if (wanted.insert(key).second) order.push_back(std::move(key));
    }
    for (auto it = widgets_.begin(); it != widgets_.end();) {
      if (wanted.count(it->first) == 0 || it->second.isNull()) {
        discard(it->second);
        it = widgets_.erase(it);
      } else {
        ++it;
      }
    }
    std::size_t position = 0;
    std::set<Key> placed;
    for (const auto& item : items) {
      const Key key = keyOf(item);
      if (!placed.insert(key).second) continue;
      Widget* widget = nullptr;
      bool created = false;
      if (auto it = widgets_.find(key); it != widgets_.end()) {
        widget = it->second.data();
      } else {
        widget = create(item);
        widgets_[key] = widget;
        created = true;
      }
      const int index = first_ + static_cast<int>(position);
      if (layout_->indexOf(widget) != index) {
        layout_->removeWidget(widget);
        layout_->insertWidget(index, widget);
      }
      update(widget, item);
      if (created && layout_->parentWidget() && layout_->parentWidget()->isVisible()) widget->show();
      ++position;
    }
    order_ = std::move(order);
  }

  // The widget of a key, or null.
  Widget* find(const Key& key) const {
    auto it = widgets_.find(key);
    return it == widgets_.end() ? nullptr : it->second.data();
  }
  // Keys in list order as of the last reconcile.
  const std::vector<Key>& keys() const { return order_; }
  std::size_t size() const { return widgets_.size(); }

  // Deletes every widget (later).
  void clear() {
    for (auto& [key, widget] : widgets_) discard(widget);
    widgets_.clear();
    order_.clear();
  }

 private:
  void discard(const QPointer<Widget>& widget) {
    if (!widget) return;
    layout_->removeWidget(widget);
    widget->hide();
    widget->deleteLater();
  }

  QBoxLayout* layout_;
  int first_;
  std::map<Key, QPointer<Widget>> widgets_;
  std::vector<Key> order_;
};

}  // namespace quorvane::ui
