#pragma once

// Work done on the thread pool whose result comes back to the application's thread, to
// an object that may be gone by then.

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <utility>

// Runs `work` on a worker and hands what it returns to `deliver(receiver, result)` on
// the application's thread, unless `receiver` has been deleted meanwhile.
template <class Receiver, class Work, class Deliver>
void runOffThread(Receiver* receiver, Work work, Deliver deliver)
{
    QPointer<Receiver> self(receiver);
    QThreadPool::globalInstance()->start([self, work = std::move(work), deliver] {
        auto result = work();
        QMetaObject::invokeMethod(
            qApp,
            [self, deliver, result = std::move(result)] {
                if (self)
                    deliver(self.data(), result);
            },
            Qt::QueuedConnection);
    });
}
