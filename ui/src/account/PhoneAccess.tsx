// The phone switch on the Account page's "This computer" card: whether the mobile app, signed in to
// this account, may use this computer while the app is open.

import { useState } from "react";
import { phoneAllowed, setPhoneAllowed } from "../api";
import { productName } from "../lib/product";

export function PhoneAccess() {
  const [allowed, setAllowed] = useState(phoneAllowed);
  return (
    <p className="detail">
      <label>
        <input
          type="checkbox"
          checked={allowed}
          onChange={(event) => {
            const on = event.target.checked;
            setAllowed(on);
            void setPhoneAllowed(on);
          }}
        />{" "}
        Let my phone use this computer
      </label>
      <span className="muted">
        {" · The "}
        {productName} mobile app, signed in to this account, can load models and chat here while this app is open.
      </span>
    </p>
  );
}
