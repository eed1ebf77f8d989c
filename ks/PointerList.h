// CPointerList: the one container of the kernel-streaming classes, a doubly
// linked list of pointers kept in insertion order. The list never owns its
// items; whoever holds the list decides, when emptying it, whether each item
// is deleted.
#pragma once

#include <windows.h>

#include <new>

template <class T>
class CPointerList {
public:
    // One allocation per entry. A walk reads `next` before it uses `item`,
    // so that the item may be handed on or deleted during the walk.
    struct Entry {
        Entry* next;
        Entry* prev;
        T* item; // null is accepted
    };

    CPointerList() : m_pHead(nullptr), m_pTail(nullptr), m_nCount(0) {}
    ~CPointerList() { RemoveAll(); }
    CPointerList(const CPointerList&) = delete;
    CPointerList& operator=(const CPointerList&) = delete;

    // Appends the item at the tail. Returns the new entry, or null (list
    // unchanged) when the entry cannot be allocated.
    Entry* AppendItem(T* item)
    {
        Entry* entry = new (std::nothrow) Entry;
        if (entry == nullptr) {
            return nullptr;
        }
        entry->item = item;
        entry->next = nullptr;
        entry->prev = m_pTail;
        if (m_pTail != nullptr) {
            m_pTail->next = entry;
        } else {
            m_pHead = entry;
        }
        m_nCount++;
        m_pTail = entry;
        return entry;
    }

    // Unlinks and frees the first entry and returns its item. The list must
    // not be empty; an empty list gives null.
    T* RemoveFirst()
    {
        Entry* entry = m_pHead;
        if (entry == nullptr) {
            return nullptr;
        }
        T* item = entry->item;
        m_pHead = entry->next;
        if (m_pHead != nullptr) {
            m_pHead->prev = nullptr;
        } else {
            m_pTail = nullptr;
        }
        delete entry;
        m_nCount--;
        return item;
    }

    // Unlinks and frees one entry of this list; its item is not touched.
    void RemoveEntry(Entry* entry)
    {
        if (entry->prev != nullptr) {
            entry->prev->next = entry->next;
        } else {
            m_pHead = entry->next;
        }
        if (entry->next != nullptr) {
            entry->next->prev = entry->prev;
        } else {
            m_pTail = entry->prev;
        }
        delete entry;
        m_nCount--;
    }

    // Unlinks every entry without touching the items.
    void RemoveAll()
    {
        while (m_pHead != nullptr) {
            RemoveFirst();
        }
    }

    // Empties the list and deletes every item it held, for lists that own
    // their items (allocated with new).
    void DeleteAll()
    {
        while (m_pHead != nullptr) {
            delete RemoveFirst();
        }
    }

    Entry* GetFirst() const { return m_pHead; }
    Entry* GetLast() const { return m_pTail; }
    ULONG GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }

private:
    Entry* m_pHead;
    Entry* m_pTail;
    ULONG m_nCount;
};
