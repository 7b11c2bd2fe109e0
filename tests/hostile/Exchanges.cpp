/*
 * Builds a table of client calls, each with the exact request bytes it must send and the reply
 * bytes it is given, and checks a call against its complete reply. The bytes are written out by
 * hand with ByteWriter, so the expected layout does not come from the client's own encoder. Each
 * run checks the values it receives but lets exceptions out, which leaves the caller to judge them
 * and allows the same entry to be used with a reply that is cut short. expectWholeReply is the
 * judge for the uncut case, using the error and position stored with the entry.
 */
#include "Exchanges.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>

#include <array>
#include <cstring>
#include <memory>

namespace tarvo {
namespace test {

namespace {

using W = ByteWriter;


// Makes an entry with one request and one reply. The first request is then the whole request, so
// its full size is passed as the third member. The final -1 means that the expected error carries
// no parameter; entries that expect one set position afterwards.
Exchange single(std::string name, const Bytes& request, const Bytes& reply, std::function<void(XPlane&)> run,
            int error = 0)
{
    return Exchange{std::move(name), request, request.size(), reply, std::move(run), error, -1};
}

// The caller-buffer getters must never write past length elements.
template <class T, std::size_t N> struct Guarded {
    // Four extra cells follow the N that the getter is told about, so a write past the length
    // lands in memory the test owns and can inspect.
    std::array<T, N + 4> cells;
    // The usable cells are filled as well, which lets a test see that a failed call stored nothing
    // in them.
    Guarded() { cells.fill(static_cast<T>(0x5A)); }
    T* data() { return cells.data(); }
    bool tailIntact() const
    {
        // Starts at N, the first cell the getter may not touch.
        for (std::size_t i = N; i < cells.size(); ++i)
            if (cells[i] != static_cast<T>(0x5A))
                return false;
        return true;
    }
};

// Both batch commands that send definitions share this body: the number of entries, then name and
// type for each, with length 2 and offset 1 added for the array. Only the command byte differs.
Bytes getterBatchRequest(unsigned char command)
{
    return W().u8(command).i32(2).text("i").u8(TYPE_INT).text("fa").u8(TYPE_FLOAT_ARRAY).i32(2).i32(1);
}

// Must add the same entries in the same order as getterBatchRequest, since the order gives the
// indices: "i" is 0 and "fa" is 1.
void defineGetter(MultiBuffer& b)
{
    b.addInt("i");
    b.addFloatArray("fa", 2, 1);
}

} // namespace

std::vector<Exchange> exchanges()
{
    std::vector<Exchange> c;
    // A scalar read sends the command, the name and the type; the reply is a result byte, 0 for
    // success, followed by the value.
    const Bytes getIntRequest = W().u8(COMMAND_GET_SINGLE).text("abc").u8(TYPE_INT);

    c.push_back(single("getInt", getIntRequest, W().u8(0).i32(7), [](XPlane& x) { EXPECT_EQ(x.getInt("abc"), 7); }));
    c.push_back(single("getFloat", W().u8(COMMAND_GET_SINGLE).text("abc").u8(TYPE_FLOAT), W().u8(0).f32(1.5f),
                       [](XPlane& x) { EXPECT_EQ(x.getFloat("abc"), 1.5f); }));
    c.push_back(single("getDouble", W().u8(COMMAND_GET_SINGLE).text("abc").u8(TYPE_DOUBLE), W().u8(0).f64(-2.5),
                       [](XPlane& x) { EXPECT_EQ(x.getDouble("abc"), -2.5); }));
    // Asks for 4 elements from offset 1 and gets 3. The call must return the count from the reply,
    // not the one requested.
    c.push_back(single("getFloatArrayInto",
                       W().u8(COMMAND_GET_SINGLE).text("fa").u8(TYPE_FLOAT_ARRAY).i32(4).i32(1),
                       W().u8(0).i32(3).f32(1).f32(2).f32(3), [](XPlane& x) {
                           Guarded<float, 4> dest;
                           std::size_t n = 0;
                           // With a cut reply the call throws halfway through. The guard cells are
                           // checked on that path too, and the exception is passed on because the
                           // caller has to see it.
                           try {
                               n = x.getFloatArray("fa", dest.data(), 4, 1);
                           } catch (...) {
                               EXPECT_TRUE(dest.tailIntact());
                               throw;
                           }
                           EXPECT_EQ(n, 3u);
                           EXPECT_EQ(dest.cells[2], 3.0f);
                           EXPECT_TRUE(dest.tailIntact());
                       }));
    // The reply announces 4 elements although only 2 were requested. The call must store and
    // report 2, and the other two must not reach the guard cells.
    c.push_back(single("getIntArrayIntoSurplus",
                       W().u8(COMMAND_GET_SINGLE).text("ia").u8(TYPE_INT_ARRAY).i32(2).i32(0),
                       W().u8(0).i32(4).i32(1).i32(2).i32(3).i32(4), [](XPlane& x) {
                           Guarded<int, 2> dest;
                           std::size_t n = 0;
                           try {
                               n = x.getIntArray("ia", dest.data(), 2, 0);
                           } catch (...) {
                               EXPECT_TRUE(dest.tailIntact());
                               throw;
                           }
                           EXPECT_EQ(n, 2u);
                           EXPECT_TRUE(dest.tailIntact());
                       }));
    // The exact fit: the reply fills all 5 bytes, so an error of one in the length would show in
    // the first guard cell.
    c.push_back(single("getByteArrayInto",
                       W().u8(COMMAND_GET_SINGLE).text("ba").u8(TYPE_BYTE_ARRAY).i32(5).i32(0),
                       W().u8(0).i32(5).raw("hello", 5), [](XPlane& x) {
                           Guarded<unsigned char, 5> dest;
                           std::size_t n = 0;
                           try {
                               n = x.getByteArray("ba", dest.data(), 5, 0);
                           } catch (...) {
                               EXPECT_TRUE(dest.tailIntact());
                               throw;
                           }
                           EXPECT_EQ(n, 5u);
                           EXPECT_EQ(std::memcmp(dest.data(), "hello", 5), 0);
                           EXPECT_TRUE(dest.tailIntact());
                       }));
    // The allocating getters send length -1 to ask for everything from the offset on, and return
    // the element count through n.
    c.push_back(single("getFloatArrayNew",
                       W().u8(COMMAND_GET_SINGLE).text("fa").u8(TYPE_FLOAT_ARRAY).i32(-1).i32(0),
                       W().u8(0).i32(2).f32(4).f32(5), [](XPlane& x) {
                           // Starts at a wrong value so that the check proves the call has set it.
                           std::size_t n = 99;
                           // The caller owns the returned array and must release it with delete[],
                           // which this unique_ptr does even if a check fails.
                           std::unique_ptr<float[]> a(x.getFloatArray("fa", n, 0));
                           // ASSERT_EQ leaves the lambda on a mismatch, so a[1] is not read from a
                           // shorter array.
                           ASSERT_EQ(n, 2u);
                           EXPECT_EQ(a[1], 5.0f);
                       }));
    // The offset 3 follows the -1 on the wire, so swapped fields would change the request.
    c.push_back(single("getIntArrayNew",
                       W().u8(COMMAND_GET_SINGLE).text("ia").u8(TYPE_INT_ARRAY).i32(-1).i32(3),
                       W().u8(0).i32(1).i32(-9), [](XPlane& x) {
                           std::size_t n = 0;
                           std::unique_ptr<int[]> a(x.getIntArray("ia", n, 3));
                           ASSERT_EQ(n, 1u);
                           EXPECT_EQ(a[0], -9);
                       }));
    c.push_back(single("getByteArrayNew",
                       W().u8(COMMAND_GET_SINGLE).text("ba").u8(TYPE_BYTE_ARRAY).i32(-1).i32(0),
                       W().u8(0).i32(3).raw("xyz", 3), [](XPlane& x) {
                           std::size_t n = 0;
                           std::unique_ptr<unsigned char[]> a(x.getByteArray("ba", n, 0));
                           ASSERT_EQ(n, 3u);
                           EXPECT_EQ(a[2], 'z');
                       }));
    // A string is read as a byte array and ends at its first zero byte: the four bytes a, b, 0, c
    // give "ab". The explicit length 4 is needed because the data contains a zero.
    c.push_back(single("getString", W().u8(COMMAND_GET_SINGLE).text("s").u8(TYPE_BYTE_ARRAY).i32(-1).i32(0),
                       W().u8(0).i32(4).raw("ab\0c", 4), [](XPlane& x) { EXPECT_EQ(x.getString("s", 0), "ab"); }));
    // An error reply to an array read still has the length field after the result byte, so the
    // reply is five bytes long. The 77 must be neither used as a length nor reported as a
    // parameter: position stays -1, and the destination keeps its fill.
    c.push_back(single("arrayHeaderError",
                       W().u8(COMMAND_GET_SINGLE).text("fa").u8(TYPE_FLOAT_ARRAY).i32(4).i32(0),
                       W().u8(RESULT_INVALID_LENGTH).i32(77),
                       [](XPlane& x) {
                           Guarded<float, 4> dest;
                           try {
                               x.getFloatArray("fa", dest.data(), 4, 0);
                           } catch (...) {
                               EXPECT_EQ(dest.cells[0], static_cast<float>(0x5A));
                               throw;
                           }
                       },
                       ProtocolException::INVALID_LENGTH));
    c.push_back(single("setInt", W().u8(COMMAND_SET_SINGLE).text("abc").u8(TYPE_INT).i32(5), W().u8(0),
                       [](XPlane& x) { x.setInt("abc", 5); }));
    c.push_back(single("setFloat", W().u8(COMMAND_SET_SINGLE).text("abc").u8(TYPE_FLOAT).f32(0.5f), W().u8(0),
                       [](XPlane& x) { x.setFloat("abc", 0.5f); }));
    c.push_back(single("setDouble", W().u8(COMMAND_SET_SINGLE).text("abc").u8(TYPE_DOUBLE).f64(8), W().u8(0),
                       [](XPlane& x) { x.setDouble("abc", 8); }));
    // An array write sends length and offset before the values. Its error reply is the result byte
    // alone, with no length behind it, unlike an array read.
    c.push_back(single("setFloatArray",
                       W().u8(COMMAND_SET_SINGLE).text("fa").u8(TYPE_FLOAT_ARRAY).i32(2).i32(1).f32(1).f32(2),
                       W().u8(RESULT_INVALID_OFFSET),
                       [](XPlane& x) {
                           const float v[] = {1, 2};
                           x.setFloatArray("fa", v, 2, 1);
                       },
                       ProtocolException::INVALID_OFFSET));
    c.push_back(single("setIntArray", W().u8(COMMAND_SET_SINGLE).text("ia").u8(TYPE_INT_ARRAY).i32(1).i32(0).i32(3),
                       W().u8(0), [](XPlane& x) {
                           const int v[] = {3};
                           x.setIntArray("ia", v, 1, 0);
                       }));
    // Length 3 and offset 2 differ, so exchanging the two arguments would be noticed.
    c.push_back(single("setByteArray",
                       W().u8(COMMAND_SET_SINGLE).text("ba").u8(TYPE_BYTE_ARRAY).i32(3).i32(2).raw("abc", 3),
                       W().u8(0), [](XPlane& x) {
                           const unsigned char v[] = {'a', 'b', 'c'};
                           x.setByteArray("ba", v, 3, 2);
                       }));
    // The string is padded with zeros to the given length: 2 characters and 3 zeros make the 5
    // bytes announced.
    c.push_back(single("setString",
                       W().u8(COMMAND_SET_SINGLE).text("s").u8(TYPE_BYTE_ARRAY).i32(5).i32(0).raw("ab", 2).zeros(3),
                       W().u8(0), [](XPlane& x) { x.setString("s", "ab", 5, 0); }));
    c.push_back(single("getVersions", W().u8(COMMAND_GET_VERSIONS), W().u8(0).i32(1).i32(2).i32(3), [](XPlane& x) {
        int a = 0, b = 0, d = 0;
        x.getVersions(a, b, d);
        // The last of the three numbers is checked, since it is only right if the two before it
        // were read at their full width.
        EXPECT_EQ(d, 3);
    }));
    // Here the result byte stands alone. The same result in reply to a batch command is followed
    // by the index of the entry concerned.
    c.push_back(single("reloadPlugins", W().u8(COMMAND_RELOAD_PLUGINS), W().u8(RESULT_UNKNOWN_DATAREF),
                       [](XPlane& x) { x.reloadPlugins(); }, ProtocolException::UNKNOWN_DATAREF));
    c.push_back(single("saveSituation", W().u8(COMMAND_SAVE_SITUATION).text("sit/a.sit"), W().u8(0),
                       [](XPlane& x) { x.saveSituation("sit/a.sit"); }));
    c.push_back(single("showMessage", W().u8(COMMAND_SHOW_MESSAGE).text("hi").f32(2), W().u8(0),
                       [](XPlane& x) { x.showMessage("hi", 2); }));
    // The count takes four bytes, each key code two.
    c.push_back(single("registerHotkeys", W().u8(COMMAND_REGISTER_HOTKEYS).i32(2).u16(7).u16(9), W().u8(0),
                       [](XPlane& x) {
                           const unsigned short codes[] = {7, 9};
                           x.registerHotkeys(codes, 2);
                       }));
    // The reply holds 3 states while the caller has room for 2: the first two are stored, and the
    // third must not be written behind them.
    c.push_back(single("queryHotkeys", W().u8(COMMAND_QUERY_HOTKEYS), W().u8(0).u32(3).u8(1).u8(0).u8(1),
                       [](XPlane& x) {
                           Guarded<unsigned char, 2> states;
                           try {
                               x.queryHotkeys(states.data(), 2);
                           } catch (...) {
                               EXPECT_TRUE(states.tailIntact());
                               throw;
                           }
                           EXPECT_EQ(states.cells[0], 1);
                           EXPECT_TRUE(states.tailIntact());
                       }));
    c.push_back(single("unregisterHotkeys", W().u8(COMMAND_UNREGISTER_HOTKEYS), W().u8(0),
                       [](XPlane& x) { x.unregisterHotkeys(); }));

    // Batches.
    c.push_back(single("getterUnregistered", getterBatchRequest(COMMAND_GET_MULTI),
                       W().u8(0).i32(6).i32(2).f32(1).f32(2), [](XPlane& x) {
                           MultiGetter& g = x.createMultiGetter();
                           defineGetter(g);
                           g.execute();
                           EXPECT_EQ(g.getInt(0), 6);
                       }));
    {
        // Runs of adjacent scalars around an array: each run may be taken
        // from the read buffer in one piece, whatever the fragments.
        Bytes request = W().u8(COMMAND_GET_MULTI).i32(6).text("i").u8(TYPE_INT).text("f").u8(TYPE_FLOAT)
                            .text("d").u8(TYPE_DOUBLE).text("ba").u8(TYPE_BYTE_ARRAY).i32(3).i32(0)
                            .text("d2").u8(TYPE_DOUBLE).text("i2").u8(TYPE_INT);
        // The value 1e300 does not fit a float, so reading it at the wrong width would show. The
        // array brings 2 of its 3 bytes, which means that the runs after it start at a place known
        // only once its count has been read.
        Bytes reply = W().u8(0).i32(-1).f32(2.5f).f64(1e300).i32(2).raw("hi", 2).f64(-0.125).i32(77);
        c.push_back(single("getterScalarRuns", request, reply, [](XPlane& x) {
            MultiGetter& g = x.createMultiGetter();
            g.addInt("i");
            g.addFloat("f");
            g.addDouble("d");
            g.addByteArray("ba", 3, 0);
            g.addDouble("d2");
            g.addInt("i2");
            // Gives all three bytes a known value before the read, as the reply replaces just the
            // first two.
            g.setString(3, "xyz", 0);
            g.execute();
            EXPECT_EQ(g.getInt(0), -1);
            EXPECT_EQ(g.getFloat(1), 2.5f);
            EXPECT_EQ(g.getDouble(2), 1e300);
            EXPECT_EQ(g.getString(3, 0), "hiz"); // the third byte keeps its old value
            EXPECT_EQ(g.getDouble(4), -0.125);
            EXPECT_EQ(g.getInt(5), 77);
        }));
    }
    c.push_back(single("getterRegister", getterBatchRequest(COMMAND_REGISTER_GET_MULTI), W().u8(0).i32(4), [](XPlane& x) {
        MultiGetter& g = x.createMultiGetter();
        defineGetter(g);
        // If the reply is cut before the ID is complete, the getter must not believe that it is
        // registered.
        try {
            g.registerInXPlane();
        } catch (...) {
            EXPECT_FALSE(g.isRegistered());
            throw;
        }
        EXPECT_EQ(g.getRegistrationID(), 4);
        // The expected request contains no unregistration, so the ID has to be dropped on the
        // client side without sending anything.
        g.forgetRegistration();
    }));
    {
        // A refused registration names the entry at fault by its index. Index 1 is "fa", the
        // second one added by defineGetter.
        Exchange k = single("getterRegisterUnknownDataref", getterBatchRequest(COMMAND_REGISTER_GET_MULTI),
                        W().u8(RESULT_UNKNOWN_DATAREF).i32(1), [](XPlane& x) {
                            MultiGetter& g = x.createMultiGetter();
                            defineGetter(g);
                            g.registerInXPlane();
                        },
                        ProtocolException::UNKNOWN_DATAREF);
        // Set afterwards because single() fills in -1.
        k.position = 1;
        c.push_back(k);
    }
    {
        // Registration, then execution by ID: the cut may fall in either reply.
        Bytes first = getterBatchRequest(COMMAND_REGISTER_GET_MULTI);
        // The third member of the entry is the size of the registration alone, which marks where
        // the first request ends and the execution begins. Execution sends only the ID 4 from the
        // first reply, not the definitions.
        Bytes request = W().raw(first).u8(COMMAND_EXECUTE_GET_MULTI).i32(4);
        c.push_back(Exchange{"getterRegisteredExecute", request, first.size(),
                         W().u8(0).i32(4).u8(0).i32(-3).i32(1).f32(9),
                         [](XPlane& x) {
                             MultiGetter& g = x.createMultiGetter();
                             defineGetter(g);
                             g.registerInXPlane();
                             g.execute();
                             EXPECT_EQ(g.getInt(0), -3);
                             // The reply gives only one of the two elements requested, so just
                             // element 0 is checked.
                             EXPECT_EQ(g.getFloatArray(1, 0)[0], 9.0f);
                             g.forgetRegistration();
                         },
                         0, -1});
    }
    {
        // A registered getter that gained an entry: unregistration,
        // registration of the new layout, execution by the new ID.
        Bytes first = W().u8(COMMAND_REGISTER_GET_MULTI).i32(1).text("i").u8(TYPE_INT);
        // The run makes two calls that send something, yet four requests are expected:
        // registration of one entry, which gets ID 3, then unregistration of 3, registration of
        // both entries, which gets ID 4, and execution of 4. The last three all come from
        // execute(), which must notice the added entry.
        Bytes request = W().raw(first).u8(COMMAND_UNREGISTER_GET_MULTI).i32(3).u8(COMMAND_REGISTER_GET_MULTI).i32(2)
                            .text("i").u8(TYPE_INT).text("f").u8(TYPE_FLOAT).u8(COMMAND_EXECUTE_GET_MULTI).i32(4);
        c.push_back(Exchange{"getterChangedAfterRegistration", request, first.size(),
                             W().u8(0).i32(3).u8(0).u8(0).i32(4).u8(0).i32(12).f32(0.5f),
                             [](XPlane& x) {
                                 MultiGetter& g = x.createMultiGetter();
                                 g.addInt("i");
                                 g.registerInXPlane();
                                 g.addFloat("f");
                                 g.execute();
                                 EXPECT_EQ(g.getRegistrationID(), 4);
                                 EXPECT_EQ(g.getInt(0), 12);
                                 EXPECT_EQ(g.getFloat(1), 0.5f);
                                 g.forgetRegistration();
                             },
                             0, -1});
    }
    {
        Bytes first = W().u8(COMMAND_REGISTER_SET_MULTI).i32(1).text("d").u8(TYPE_DOUBLE);
        // Changing a value after registration does not change the layout, so execution follows
        // directly with ID 2 and the new value 1.25. The replies to execution and unregistration
        // are one result byte each.
        Bytes request = W().raw(first).u8(COMMAND_EXECUTE_SET_MULTI).i32(2).f64(1.25).u8(COMMAND_UNREGISTER_SET_MULTI).i32(2);
        c.push_back(Exchange{"setterRegisteredExecuteUnregister", request, first.size(), W().u8(0).i32(2).u8(0).u8(0),
                         [](XPlane& x) {
                             MultiSetter& s = x.createMultiSetter();
                             s.addDouble("d");
                             s.registerInXPlane();
                             s.setDouble(0, 1.25);
                             s.execute();
                             // Unregisters on the wire, so this entry needs no
                             // forgetRegistration().
                             s.unregisterFromXPlane();
                             EXPECT_FALSE(s.isRegistered());
                         },
                         0, -1});
    }
    // An unregistered setter sends each value right behind its definition: name, type and 3 for
    // "i", then name, type, length, offset and the two bytes for "ba".
    c.push_back(single("setterUnregistered",
                       W().u8(COMMAND_SET_MULTI).i32(2).text("i").u8(TYPE_INT).i32(3).text("ba").u8(TYPE_BYTE_ARRAY)
                           .i32(2).i32(0).raw("ok", 2),
                       W().u8(RESULT_UNKNOWN_DATAREF).i32(0),
                       [](XPlane& x) {
                           MultiSetter& s = x.createMultiSetter();
                           s.addInt("i");
                           s.addByteArray("ba", 2, 0);
                           s.setInt(0, 3);
                           s.setString(1, "ok", 0);
                           s.execute();
                       },
                       ProtocolException::UNKNOWN_DATAREF));
    // Index 0 is a real position, which is why -1 stands for none. This changes the entry just
    // added, so it must stay directly behind that push_back.
    c.back().position = 0;
    {
        // Large values leave as they lie between pieces of the request: a
        // partial send must resume inside the right piece.
        const std::string a(600, 'a'), b(700, 'b');
        Bytes request = W().u8(COMMAND_SET_MULTI).i32(4).text("i").u8(TYPE_INT).i32(3).text("a").u8(TYPE_BYTE_ARRAY)
                            .i32(600).i32(0).raw(a.data(), a.size()).text("j").u8(TYPE_INT).i32(4).text("b")
                            .u8(TYPE_BYTE_ARRAY).i32(700).i32(0).raw(b.data(), b.size());
        // The strings are captured by copy because the run is stored in the returned vector and is
        // called after this block has ended.
        c.push_back(single("setterUnregisteredGathered", request, W().u8(0), [a, b](XPlane& x) {
            MultiSetter& s = x.createMultiSetter();
            s.addInt("i");
            s.addByteArray("a", 600, 0);
            s.addInt("j");
            s.addByteArray("b", 700, 0);
            s.setInt(0, 3);
            s.setByteArray(1, reinterpret_cast<const unsigned char*>(a.data()), a.size(), 0);
            s.setInt(2, 4);
            s.setByteArray(3, reinterpret_cast<const unsigned char*>(b.data()), b.size(), 0);
            s.execute();
        }));
    }
    return c;
}


// Runs an entry against its full reply. An entry without an error must not throw; any other must
// raise ProtocolException with the expected code and parameter.
void expectWholeReply(const Exchange& c, XPlane& x)
{
    if (c.error == 0) {
        EXPECT_NO_THROW(c.run(x));
        return;
    }
    try {
        c.run(x);
        // Does not leave the function, so the stream is still checked below.
        ADD_FAILURE() << "no ProtocolException";
    } catch (const ProtocolException& e) {
        EXPECT_EQ(e.getErrorCode(), c.error);
        // A parameter must be present exactly when a position is expected. Its value is compared
        // only then.
        EXPECT_EQ(e.hasParameter(), c.position >= 0);
        if (c.position >= 0) {
            EXPECT_EQ(e.getParameter(), c.position);
        }
    } catch (const std::exception& e) {
        // Reached by exceptions of other standard types, such as an I/O error; the handler for
        // ProtocolException must come first to keep its own.
        ADD_FAILURE() << "expected ProtocolException, got " << e.what();
    }
    // A refused command is still a complete exchange, so the connection must remain fit for the
    // next one.
    EXPECT_NO_THROW(x.checkStream()) << "a protocol result must leave the stream usable";
}

} // namespace test
} // namespace tarvo
